// The mixer on PipeWire's JACK layer: a headless PipeWire (the core daemon with a
// timer driver, no session manager, no session bus) in a runtime directory of its
// own, and the mixer run under pw-jack as an operator runs it. PipeWire changes the
// period whenever a client or the desktop's settings ask, so the audio a remote
// sender plays into a channel must reach a relay intact across such changes; a reload
// and an orderly stop work as on jackd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "support/wav_file.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

class OnPipeWire : public MixerTest {
 protected:
  OnPipeWire() : MixerTest(JackServer::Kind::pipewire) {}

  void SetUp() override {
    if (jack_.unavailable()) {
      GTEST_SKIP() << "PipeWire cannot run here: " << *jack_.unavailable()
                   << "; scripts/setup-deps --pipewire installs it";
    }
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(broadcast_port_); }
};

TEST_F(OnPipeWire, AudioReachesARelayAcrossPeriodChangesThenAReloadAndAStop) {
  const auto initial =
      config().broadcast_frames(128).channel(Channel("remote").ingest_slot(0)).ingest_slots(2).sender("studio", 2, 0);
  start(initial);
  ASSERT_TRUE(mixer_->wait_for_err("broadcast relay listening", 10s)) << mixer_->err();
  // PipeWire's JACK layer lists the mixer's ports under their JACK names.
  const auto ports = jack_.ports();
  for (const char* port : {"desk:out_1", "desk:out_2", "desk:main_relay_line_1", "desk:cue_out_2"}) {
    EXPECT_THAT(ports, Contains(port));
  }

  const auto source = home_.path() / "source.wav";
  write_stereo_wav(source, std::vector<StereoFrame>(48000 * 6, {8192, -4096}));
  ProcessOptions send;
  send.argv = {send_binary(), "--mixer", address(), "--name",  "studio", "--channels",
               "2",           "--wav",   source.string(), "--seconds", "5", "--json"};
  Process sender(std::move(send));
  ASSERT_TRUE(mixer_->wait_for_err("ACCEPT_TX session=", 5s)) << mixer_->err();

  const auto heard = home_.path() / "heard.wav";
  ProcessOptions listen;
  listen.argv = {relay_binary(), "--mixer", address(), "--name", "booth", "--seconds", "3", "--json",
                 "--wav",        heard.string()};
  Process relay(std::move(listen));
  ASSERT_TRUE(mixer_->wait_for_err("name=booth", 5s)) << mixer_->err();

  // A longer period, then a very short one, while the relay listens.
  jack_.force_period(1024);
  ASSERT_TRUE(mixer_->wait_for_err("JACK buffer size changed from 256 to 1024 frames", 5s)) << mixer_->err();
  std::this_thread::sleep_for(1s);  // audio flows at 1024 frames a cycle meanwhile
  jack_.force_period(64);
  ASSERT_TRUE(mixer_->wait_for_err("JACK buffer size changed from 1024 to 64 frames", 5s)) << mixer_->err();

  ASSERT_EQ(relay.wait(20s), 0) << relay.err();
  const auto report = json::parse(relay.out());
  EXPECT_GT(report["packets"].get<int>(), 750);  // 375 a second for 3 s, less start and stop
  EXPECT_EQ(report["sequence_steps_over_one"], 0);
  EXPECT_EQ(report["out_of_order"], 0);

  // 8192 / 32768 = 0.25 into the mix, 0.25 x 32767 truncated on the way out. A cycle
  // that finds fewer sender frames than its period plays silence for the rest (most
  // often just after the period grows), so a frame is the sender's sample or silence.
  const auto frames = read_stereo_wav(heard);
  ASSERT_GT(frames.size(), 750u * 128);
  const StereoFrame expected{8191, -4095}, silence{0, 0};
  std::size_t exact = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == expected) {
      ++exact;
    } else {
      ASSERT_EQ(frames[i], silence) << "frame " << i << ": " << frames[i].first << ", " << frames[i].second;
    }
  }
  EXPECT_GT(exact, frames.size() * 3 / 4);
  EXPECT_TRUE(eventually([&] { return status("diag.json")["jack"]["buffer_size"] == 64; }))
      << read_file(status_file("diag.json"));

  // A reload adds a JACK channel: its ports appear in PipeWire's graph.
  auto next = initial;
  const auto answer = reload(next.channel(Channel("mic")));
  ASSERT_EQ(answer["success"], true) << answer.dump() << "\n" << mixer_->err();
  EXPECT_EQ(state()["channels"].size(), 2u);
  EXPECT_TRUE(eventually([&] {
    const auto now = jack_.ports();
    return std::find(now.begin(), now.end(), "desk:mic_in_1") != now.end();
  })) << mixer_->err();

  EXPECT_EQ(sender.wait(20s), 0) << sender.err();
  stop();
  EXPECT_EQ(logged("bye"), 1u) << log();
}

}  // namespace
}  // namespace vantle::test
