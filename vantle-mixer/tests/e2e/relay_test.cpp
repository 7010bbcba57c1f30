// The buses reaching listeners over the network: vantle-relay registered by name and
// following a multicast group hears exactly the 16-bit samples of what a JACK client
// plays into the mixer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "support/eventually.hpp"
#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "support/wav_file.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;

class RelayOnJack : public MixerTest {
 protected:
  // A configuration of one stereo channel.
  MixerConfig tone() const { return config().broadcast_frames(128).channel(Channel("tone").monitor(0.5)); }

  // Starts the mixer and plays left 0.25, right -0.5 into its channel.
  void start_playing(const MixerConfig& initial) {
    start(initial);
    probe_ = std::make_unique<JackProbe>(jack_, std::vector<std::string>{"l", "r"}, std::vector<std::string>{});
    probe_->connect(probe_->source_name(0), "desk:tone_in_1");
    probe_->connect(probe_->source_name(1), "desk:tone_in_2");
    probe_->set_level(0, 0.25f);
    probe_->set_level(1, -0.5f);
    probe_->wait_cycles(4);
  }

  json::Json relay_report(std::vector<std::string> args) {
    ProcessOptions relay;
    relay.argv = {vantle::test::relay_binary()};
    relay.argv.insert(relay.argv.end(), args.begin(), args.end());
    auto result = Process::run(std::move(relay), 20s);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(broadcast_port_); }

  std::unique_ptr<JackProbe> probe_;
};

TEST_F(RelayOnJack, ARelayHearsTheSameSixteenBitSamples) {
  start_playing(tone());
  const auto wav = home_.path() / "booth.wav";
  auto report = relay_report({"--mixer", address(), "--name", "booth", "--seconds", "2",
                              "--json", "--wav", wav.string()});
  EXPECT_EQ(report["session"], 1);
  EXPECT_EQ(report["frames_per_packet"], 128);
  EXPECT_EQ(report["sample_rate"], 48000);
  // 375 blocks a second; allow for start and stop.
  EXPECT_GT(report["packets"].get<int>(), 600);
  EXPECT_EQ(report["sequence_steps_over_one"], 0);  // only main has a listener
  EXPECT_EQ(report["out_of_order"], 0);
  EXPECT_GE(report["pongs"].get<int>(), 1);
  EXPECT_DOUBLE_EQ(report["peak"].get<double>(), 16383.0 / 32768.0);

  auto frames = read_stereo_wav(wav);
  ASSERT_GT(frames.size(), 1000u);
  for (std::size_t i = frames.size() - 1000; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i], (std::pair<std::int16_t, std::int16_t>{8191, -16383})) << i;
  }
  // A new name is assigned main and remembered.
  auto assignments = json::parse(read_file(home_.path() / "relay-assignments.json"));
  EXPECT_EQ(assignments["assignments"]["booth"], "main");
}

TEST_F(RelayOnJack, TheAssignmentOfANameChoosesItsBusAcrossRestarts) {
  write_file(home_.path() / "relay-assignments.json", R"({"assignments": {"booth": "monitor"}})");
  start_playing(tone());
  ProcessOptions relay;
  relay.argv = {vantle::test::relay_binary(), "--mixer", address(), "--name", "booth", "--seconds", "2", "--json"};
  Process listening(std::move(relay));
  // While it listens, the status file lists its session on monitor.
  json::Json session;
  eventually(
      [&] {
        auto doc = status("sessions.json");
        for (const auto& s : doc["sessions"]) {
          if (s["kind"] == "udp") session = s;
        }
        return !session.is_null();
      },
      2s);
  ASSERT_FALSE(session.is_null()) << read_file(status_file("sessions.json"));
  EXPECT_EQ(session["name"], "booth");
  EXPECT_EQ(session["bus"], "monitor");
  ASSERT_EQ(listening.wait(20s), 0);
  auto report = json::parse(listening.out());
  // The monitor send is 0.5: left 0.125, right -0.25.
  EXPECT_DOUBLE_EQ(report["peak"].get<double>(), 8191.0 / 32768.0);
}

TEST_F(RelayOnJack, MulticastCarriesEveryBusWithItsOwnSequence) {
  const auto group = free_udp_port();
  start_playing(tone().multicast("127.0.0.1", group));
  auto report = relay_report(
      {"--multicast", "127.0.0.1:" + std::to_string(group), "--bus", "monitor", "--seconds", "2", "--json"});
  EXPECT_GT(report["packets"].get<int>(), 600);
  EXPECT_EQ(report["lost"], 0);
  EXPECT_EQ(report["out_of_order"], 0);
  EXPECT_DOUBLE_EQ(report["peak"].get<double>(), 8191.0 / 32768.0);
}

}  // namespace
}  // namespace vantle::test
