// The mixer while JACK changes its period under it (jack_bufsize on the dummy
// server), and diag.json's process-wide counters across a reload.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

class TimingOnJack : public MixerTest {
 protected:
  MixerConfig mic() const { return config().channel(mono("mic")); }

  // The latest diag.json, or null while there is none.
  Json diag() const { return status("diag.json"); }

  int run_jack_tool(std::vector<std::string> argv) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.env = jack_.client_env();
    return Process::run(std::move(options), 10s).status;
  }

};

TEST_F(TimingOnJack, APeriodChangeKeepsTheAudioAndShowsInDiag) {
  start(mic());
  JackProbe probe(jack_, {"mic"}, {"main_l", "relay_r"});
  probe.connect(probe.source_name(0), "desk:mic_in");
  probe.connect("desk:out_1", probe.capture_name(0));
  probe.connect("desk:main_relay_line_2", probe.capture_name(1));
  probe.set_level(0, 0.25f);
  probe.wait_cycles(10);
  ASSERT_NEAR(probe.last(0), 0.25f, 1e-6);
  ASSERT_TRUE(eventually([&] { return diag()["jack"]["buffer_size"] == 256; }));

  for (int period : {1024, 128, 2048}) {
    SCOPED_TRACE("period " + std::to_string(period));
    Json before = diag();
    ASSERT_EQ(run_jack_tool({"jack_bufsize", std::to_string(period)}), 0);
    EXPECT_TRUE(mixer_->wait_for_err("JACK buffer size changed from " + before["jack"]["buffer_size"].dump() +
                                         " to " + std::to_string(period) + " frames",
                                     5s))
        << mixer_->err();
    EXPECT_TRUE(eventually([&] { return diag()["jack"]["buffer_size"] == period; })) << diag().dump();

    // Audio still goes through at the new period: a new level arrives on both outputs.
    const float level = static_cast<float>(period) / 16384.0f;
    probe.set_level(0, level);
    EXPECT_TRUE(eventually([&] { return probe.last(0) == level && probe.last(1) == level; }, 10s))
        << probe.last(0) << " " << probe.last(1);

    // The headroom is taken against the new period.
    Json now = diag();
    EXPECT_NEAR(now["process"]["headroom_us"].get<double>() + now["process"]["ewma_us"].get<double>(),
                period / 48000.0 * 1e6, 100.0)
        << now.dump();

    // No storm: over 40 cycles at most a few xruns. Only at the longer periods: at
    // 128 frames (2.7 ms) a dummy server on a loaded test machine misses cycles of
    // its own, whatever the mixer does.
    if (period < 1024) continue;
    const auto xruns_before = now["jack"]["xrun_count"].get<long long>();
    probe.wait_cycles(40);
    std::this_thread::sleep_for(300ms);  // the next diag write
    EXPECT_LE(diag()["jack"]["xrun_count"].get<long long>() - xruns_before, 10) << mixer_->err();
  }
}

TEST_F(TimingOnJack, UptimeAndXrunsCountFromTheStartOfTheProcess) {
  start(mic());
  ASSERT_TRUE(eventually([&] { return diag()["uptime_sec"].is_number() && diag()["uptime_sec"] >= 1.5; }, 10s));

  // An xrun on demand: a client of the same server that stops in mid-graph.
  ProcessOptions metro;
  metro.argv = {"jack_metro", "-b", "120"};
  metro.env = jack_.client_env();
  Process late_client(std::move(metro));
  ASSERT_TRUE(eventually([&] {
    for (const auto& port : jack_.ports()) {
      if (port.rfind("metro:", 0) == 0) return true;
    }
    return false;
  }));
  late_client.signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);
  late_client.signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return diag()["jack"]["xrun_count"] >= 1; })) << mixer_->err();
  const auto xruns_before = diag()["jack"]["xrun_count"].get<long long>();

  ASSERT_EQ(reload(mic())["success"], true);
  ASSERT_TRUE(mixer_->wait_for_err("reload complete", 5s));
  // The dropped Mixer's broadcast thread has written its last file: what comes now is
  // the new one's.
  std::filesystem::remove(status_file("diag.json"));
  ASSERT_TRUE(eventually([&] { return !diag().is_null(); }));
  const Json after = diag();
  EXPECT_GE(after["uptime_sec"].get<double>(), 1.5) << after.dump();
  EXPECT_GE(after["jack"]["xrun_count"].get<long long>(), xruns_before) << after.dump();
}

}  // namespace
}  // namespace vantle::test
