// Remote senders end to end: vantle-send streams into an ingest channel, the main
// bus carries it, and vantle-relay hears the same samples within 16-bit rounding; a
// sender faster than the JACK clock shows up as drops in diag.json; with a jitter
// buffer, a sender on its own clock over a poor network still comes out clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "support/tone_analysis.hpp"
#include "support/wav_file.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;

class IngestOnJack : public MixerTest {
 protected:
  void SetUp() override {
    start(config()
              .broadcast_frames(128)
              .channel(Channel("remote").label("Remote studio").ingest_slot(0))
              .ingest_slots(2)
              .sender("studio", 2, 0));
    ASSERT_TRUE(mixer_->wait_for_err("ingest enabled: 2 slot(s), 1 allow-list entry(s)", 10s)) << mixer_->err();
    ASSERT_TRUE(mixer_->wait_for_err("broadcast relay listening", 10s));
    std::this_thread::sleep_for(300ms);  // the client activates after the broadcast thread starts
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(broadcast_port_); }
};

TEST_F(IngestOnJack, ASenderReachesRelaysThroughItsChannel) {
  const auto source = home_.path() / "source.wav";
  write_stereo_wav(source, std::vector<StereoFrame>(48000 * 7, {8192, -4096}));
  ProcessOptions send;
  send.argv = {vantle::test::send_binary(), "--mixer", address(), "--name", "studio", "--channels", "2", "--wav", source.string(),
               "--seconds", "6", "--json"};
  Process sender(std::move(send));
  std::this_thread::sleep_for(500ms);

  const auto heard = home_.path() / "heard.wav";
  ProcessOptions relay;
  relay.argv = {vantle::test::relay_binary(), "--mixer", address(), "--name", "booth", "--seconds", "2", "--json",
                "--wav", heard.string()};
  auto report = Process::run(std::move(relay), 20s);
  ASSERT_EQ(report.status, 0) << report.err;

  // 8192 / 32768 = 0.25 into the mix, 0.25 x 32767 truncated on the way out. A sender
  // paced by the wall clock can fall a packet behind the JACK clock on a loaded machine;
  // the slot then plays silence, so a frame is either the sender's sample or silence.
  auto frames = read_stereo_wav(heard);
  ASSERT_GT(frames.size(), 20000u);
  const std::pair<std::int16_t, std::int16_t> expected{8191, -4095}, silence{0, 0};
  std::size_t exact = 0;
  for (std::size_t i = frames.size() / 2; i < frames.size(); ++i) {
    if (frames[i] == expected) {
      ++exact;
    } else {
      ASSERT_EQ(frames[i], silence) << "frame " << i << ": " << frames[i].first << ", " << frames[i].second;
    }
  }
  EXPECT_GT(exact, (frames.size() - frames.size() / 2) * 3 / 4);

  // Meanwhile the status files show the sender on its channel.
  auto sessions = json::parse(read_file(status_file("sessions.json")));
  bool listed = false;
  for (const auto& s : sessions["sessions"]) {
    if (s["kind"] == "broadcaster") {
      listed = true;
      EXPECT_EQ(s["name"], "studio");
      EXPECT_EQ(s["bus"], "remote");
      EXPECT_EQ(s["label"], "Remote studio");
    }
  }
  EXPECT_TRUE(listed) << sessions.dump();
  ASSERT_EQ(sender.wait(20s), 0) << sender.err();
  // (Whether the slot ever ran over depends on how closely the dummy server keeps time
  // on a loaded machine; the load tool measures that.)
  auto diag = json::parse(read_file(status_file("diag.json")));
  EXPECT_EQ(diag["ingest"].size(), 2u);
}

TEST_F(IngestOnJack, ASenderFasterThanTheClockOverflowsItsSlot) {
  ProcessOptions send;
  send.argv = {vantle::test::send_binary(), "--mixer",  address(), "--name",       "studio", "--channels", "2",
               "--tone",        "440",      "--seconds", "2",          "--rate-scale", "1.5", "--json"};
  auto result = Process::run(std::move(send), 20s);
  ASSERT_EQ(result.status, 0) << result.err;
  std::this_thread::sleep_for(400ms);
  auto diag = json::parse(read_file(status_file("diag.json")));
  EXPECT_GT(diag["ingest"][0]["drops"].get<std::uint64_t>(), 0u) << diag.dump();
  EXPECT_GT(diag["ingest"][1]["drops"].get<std::uint64_t>(), 0u);
}

// The operator's view of the same: vantle-ctl finds diag.json in the sidecar
// directory the mixer was given and shows the streaming sender on its channel.
TEST_F(IngestOnJack, TheOperatorSeesTheSenderStreaming) {
  ProcessOptions send;
  send.argv = {vantle::test::send_binary(), "--mixer", address(), "--name", "studio", "--channels", "2",
               "--tone", "440", "--seconds", "20"};
  Process sender(std::move(send));
  std::vector<std::string> row;
  std::string shown;
  ASSERT_TRUE(eventually(
      [&] {
        auto run = Process::run({{vantle::test::ctl_binary(), "senders", "--once"},
                                 {{"VANTLE_SIDECAR_DIR", status_file("diag.json").parent_path().string()}},
                                 {}},
                                10s);
        shown = run.out + run.err;
        row.clear();
        for (const auto& line : lines_of(run.out)) {
          if (line.rfind("studio ", 0) != 0) continue;
          std::istringstream cells(line);
          for (std::string cell; cells >> cell;) row.push_back(cell);
        }
        // sender, peer, channel, fill/target, drift, 6 counters, packets, age ("0.0 s")
        return run.status == 0 && row.size() == 14 && row[11].find_first_not_of("0123456789") == std::string::npos &&
               row[11] != "0";
      },
      15s))
      << shown;
  EXPECT_EQ(row[1].rfind("127.0.0.1:", 0), 0u) << shown;
  EXPECT_EQ(row[2], "remote") << shown;
  sender.signal(SIGTERM);
  sender.wait(10s);
}

// A guest whose sound card runs 200 ppm fast, over a network that delays packets by
// up to 8 ms and loses 1 % of them: through a 20 ms jitter buffer the main bus
// carries an unbroken tone, the lost packets made up, the clock followed. An xrun is
// a click the buffer cannot prevent (JACK itself lost time): a run with one only shows
// that the sender goes on playing.
TEST_F(MixerTest, AJitterBufferTurnsAPoorNetworkIntoAnUnbrokenTone) {
  start(config()
            .broadcast_frames(128)
            .channel(mono("remote").ingest_slot(0).main(1.0))
            .ingest_slots(1)
            .ingest_jitter_ms(20)
            .sender("studio", 1, 0));
  ASSERT_TRUE(mixer_->wait_for_err("broadcast relay listening", 10s)) << mixer_->err();
  std::this_thread::sleep_for(300ms);
  const std::string address = "127.0.0.1:" + std::to_string(broadcast_port_);
  auto xruns = [&] { return status("diag.json")["jack"]["xrun_count"].get<std::uint64_t>(); };
  const std::uint64_t xruns_before = xruns();

  constexpr int kSeconds = 25;
  ProcessOptions send;
  send.argv = {vantle::test::send_binary(), "--mixer", address, "--name", "studio", "--channels", "1",
               "--tone", "1000", "--level", "0.5", "--clock-ppm", "200", "--jitter-ms", "8", "--drop", "0.01",
               "--seed", "3", "--seconds", std::to_string(kSeconds), "--json"};
  Process sender(std::move(send));
  const auto heard = home_.path() / "heard.wav";
  ProcessOptions relay;
  relay.argv = {vantle::test::relay_binary(), "--mixer", address, "--name", "booth", "--seconds",
                std::to_string(kSeconds - 2), "--json", "--wav", heard.string()};
  auto recorded = Process::run(std::move(relay), 60s);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const auto diag = status("diag.json");
  ASSERT_EQ(sender.wait(30s), 0) << sender.err();
  const std::uint64_t xruns_during = xruns() - xruns_before;

  // From a second after the tone first arrives (the buffer's first fill is not measured).
  std::vector<float> left;
  for (const auto& [l, r] : read_stereo_wav(heard)) left.push_back(static_cast<float>(l / 32768.0));
  std::size_t from = 0;
  while (from < left.size() && std::fabs(left[from]) < 1e-4f) ++from;
  from += 48000;
  ASSERT_GT(left.size(), from + 48000 * 10) << "the tone arrived too late to measure";
  const auto tone = analyse_tone(std::span(left).subspan(from), 48000, 1000.0);
  json::Json studio;
  for (const auto& b : diag["broadcasters"]) {
    if (b["name"] == "studio") studio = b;
  }
  ASSERT_TRUE(studio.is_object()) << diag.dump();
  ASSERT_TRUE(tone.median_thd_n_db);
  EXPECT_GT(studio["lost"].get<std::uint64_t>(), 0u) << studio.dump();
  EXPECT_GT(studio["concealed_frames"].get<std::uint64_t>(), 0u) << studio.dump();
  EXPECT_EQ(studio["target_ms"], 20.0) << studio.dump();
  // Playing all along, whatever the machine did.
  EXPECT_GT(tone.clean_windows, tone.windows.size() * 8 / 10) << tone.dropouts.size() << " dropouts";
  if (xruns_during > 0) {
    std::cout << "[ note     ] " << xruns_during << " xrun(s) during the run: only the tone's presence is checked\n";
    return;
  }

  EXPECT_TRUE(tone.dropouts.empty()) << tone.dropouts.size() << " dropouts, the first at sample "
                                     << tone.dropouts.front().position;
  // 16 bits at both ends, the ratio moving underneath: still far below anything heard.
  EXPECT_LT(*tone.median_thd_n_db, -75.0);
  EXPECT_EQ(studio["underruns"], 0) << studio.dump();
  EXPECT_EQ(studio["overruns"], 0) << studio.dump();
  EXPECT_EQ(studio["concealed_frames"], studio["lost"].get<std::uint64_t>() * 128) << studio.dump();
  EXPECT_NEAR(studio["fill_ms"].get<double>(), 20.0, 3.0) << studio.dump();
  // The clock the buffer followed is the sender's against the JACK server's, and a
  // dummy server on a busy machine keeps time only roughly: the tone's pitch in the
  // recording tells what the two clocks really were, and the estimate must match it.
  std::vector<double> pitch;
  for (const auto& w : tone.windows) {
    if (w.clean && w.start > left.size() / 4) pitch.push_back(w.fit.frequency_hz);
  }
  ASSERT_FALSE(pitch.empty());
  std::nth_element(pitch.begin(), pitch.begin() + pitch.size() / 2, pitch.end());
  const double followed_ppm = (pitch[pitch.size() / 2] / 1000.0 - 1.0) * 1e6;
  EXPECT_NEAR(studio["drift_ppm"].get<double>(), followed_ppm, 60.0) << studio.dump();
  EXPECT_GT(followed_ppm, 0.0);  // the sender runs fast, whatever the server's clock does
}

}  // namespace
}  // namespace vantle::test
