// The mixer while JACK changes its period under it (jack_bufsize on the dummy
// server), and diag.json's process-wide counters across a reload.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "e2e/control_client.hpp"
#include "e2e/mixer_fixture.hpp"
#include "support/jack_probe.hpp"
#include "support/eventually.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

class TimingOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    control_port_ = free_udp_port();
    config_ = json::parse("{" + private_state_paths(home_.path()) + "}");
    config_["jack_name"] = "desk";
    config_["control_port"] = control_port_;
    config_["broadcast_port"] = free_udp_port();
    config_["channels"] = Json::array({Json{{"id", "mic"}, {"kind", "mono"}}});
  }

  void TearDown() override {
    if (!mixer_) return;
    mixer_->signal(SIGINT);
    EXPECT_EQ(mixer_->wait(10s), 0) << mixer_->err();
  }

  void start() {
    write_file(home_.path() / "mixer-state" / "runtime-config.json", config_.dump(2));
    auto options = mixer_options(home_.path());
    use_jack(options, &jack_);
    mixer_ = std::make_unique<Process>(std::move(options));
    if (!mixer_->wait_for_err("control plane listening", 20s)) throw std::runtime_error("no mixer: " + mixer_->err());
  }

  // The latest diag.json, or null while there is none.
  Json diag() const {
    try {
      return json::parse(read_file(home_.path() / "sidecars" / "diag.json"));
    } catch (const std::exception&) {
      return Json();
    }
  }

  int run_jack_tool(std::vector<std::string> argv) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.env = jack_.client_env();
    return Process::run(std::move(options), 10s).status;
  }

  TempDir home_;
  JackServer jack_;
  std::uint16_t control_port_ = 0;
  Json config_;
  std::unique_ptr<Process> mixer_;
};

TEST_F(TimingOnJack, APeriodChangeKeepsTheAudioAndShowsInDiag) {
  start();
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
  start();
  ControlClient client(control_port_);
  ASSERT_FALSE(client.request_until_answered({{"op", "get_config"}}).is_null());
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

  ASSERT_EQ(client.request({{"op", "reload_config"}, {"config", config_}}, 15s)["success"], true);
  ASSERT_TRUE(mixer_->wait_for_err("reload complete", 5s));
  // The dropped Mixer's broadcast thread has written its last file: what comes now is
  // the new one's.
  std::filesystem::remove(home_.path() / "sidecars" / "diag.json");
  ASSERT_TRUE(eventually([&] { return !diag().is_null(); }));
  const Json after = diag();
  EXPECT_GE(after["uptime_sec"].get<double>(), 1.5) << after.dump();
  EXPECT_GE(after["jack"]["xrun_count"].get<long long>(), xruns_before) << after.dump();
}

}  // namespace
}  // namespace vantle::test
