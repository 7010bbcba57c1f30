// The operator's page in a real browser (headless Chromium through chromedriver) against
// a mixer on a dummy JACK server with a known input: the meters read the level, a fader
// moved on the page changes the mix, a refusal is shown, a relay that registers is
// listed, the loudness panel follows the control plane, and the page keeps updating
// for a minute without the browser or the mixer growing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <httplib.h>

#include "support/browser.hpp"
#include "support/eventually.hpp"
#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "util/json.hpp"
#include "web/live_feed.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Played into the channel: -12.04 dBFS.
constexpr float kLevel = 0.25f;
const double kLevelDb = 20.0 * std::log10(kLevel);

class PageOnJack : public MixerTest {
 protected:
  void start_page(const std::vector<std::string>& args = {}) {
    http_port_ = free_tcp_port();
    std::vector<std::string> all = {"--http-port", std::to_string(http_port_)};
    all.insert(all.end(), args.begin(), args.end());
    start(config().channel(mono("mic").main(1.0)).channel(mono("tape")), all);
    probe_ = std::make_unique<JackProbe>(jack_, std::vector<std::string>{"out"}, std::vector<std::string>{});
    probe_->connect(probe_->source_name(0), "desk:mic_in");
    probe_->set_level(0, kLevel);
    browser_ = std::make_unique<Browser>(home_.path());
    browser_->open(url("/"));
    ASSERT_TRUE(browser_->wait_for("return window.vantlePage && window.vantlePage.ready === true", 10s));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }

  // The dB a meter readout shows, or NaN while it shows silence.
  double shown_db(const std::string& readout) {
    const Json text = browser_->run("const e = document.getElementById(arguments[0]); return e ? e.dataset.db : null;",
                                    Json::array({readout}));
    return text.is_string() && !text.get<std::string>().empty() ? std::stod(text.get<std::string>()) : std::nan("");
  }
  bool shows_near(const std::string& readout, double db, std::chrono::milliseconds timeout = 5s) {
    return eventually([&] { return std::abs(shown_db(readout) - db) <= 0.5; }, timeout);
  }

  long mixer_rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(mixer_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  std::uint16_t http_port_ = 0;
  std::unique_ptr<JackProbe> probe_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(PageOnJack, MetersFadersRefusalsAndSessionsInTheBrowser) {
  start_page();

  // The input and the main send of the channel, and the main bus, read the level played.
  EXPECT_TRUE(shows_near("db-input-0", kLevelDb)) << shown_db("db-input-0");
  EXPECT_TRUE(shows_near("db-main-0", kLevelDb)) << shown_db("db-main-0");
  EXPECT_TRUE(shows_near("db-bus-main", kLevelDb)) << shown_db("db-bus-main");
  EXPECT_EQ(browser_->run("return document.getElementById('mode').textContent"), "read-write");

  // The main fader moved to -6 dB on the page: the control plane holds the new gain and
  // the send's meter drops by 6 dB.
  browser_->run(
      "const f = document.getElementById('fader-0-main'); f.value = -6; f.dispatchEvent(new Event('input'));");
  EXPECT_TRUE(eventually([&] { return std::abs(state()["channels"][0]["main"].get<double>() - 0.501) < 0.002; }, 5s))
      << state().dump();
  EXPECT_TRUE(shows_near("db-main-0", kLevelDb - 6.0)) << shown_db("db-main-0");
  EXPECT_TRUE(shows_near("db-input-0", kLevelDb));  // before the fader
  // A mute from the page, and the value moved elsewhere shows on the page.
  browser_->run("document.getElementById('mute-1-cue').click();");
  EXPECT_TRUE(eventually([&] { return state()["channels"][1]["cue_muted"] == 1.0; }, 5s));
  client_->send(Json{{"op", "set_master"}, {"bus", "monitor"}, {"gain", 0.5}});
  EXPECT_TRUE(browser_->wait_for("return Math.abs(document.getElementById('master-monitor').value - (-6.0)) < 0.1", 5s));

  // A change the control plane would drop without a word is refused on the page, visibly.
  browser_->run("post({op: 'set_fader', channel: 'drums', bus: 'main', gain: 1});");
  EXPECT_TRUE(browser_->wait_for(
      "return document.getElementById('notice').textContent.indexOf(\"unknown channel 'drums'\") >= 0", 5s));

  // A relay that registers is listed with its peer and bus.
  Process relay({{relay_binary(), "--mixer", "127.0.0.1:" + std::to_string(broadcast_port_), "--name", "booth",
                  "--seconds", "6", "--json"},
                 {},
                 {}});
  EXPECT_TRUE(browser_->wait_for(
      "const r = document.querySelector('tr[data-session=\"booth\"]');"
      "return !!r && r.children[0].textContent === 'udp' && r.children[3].textContent === 'main' &&"
      " r.children[2].textContent.startsWith('127.0.0.1:')",
      8s));

  // JACK's state as the engine reports it.
  EXPECT_EQ(browser_->run("return document.getElementById('jack-rate').textContent"), "48000 Hz");
  EXPECT_THAT(browser_->run("return document.getElementById('jack-buffer').textContent").get<std::string>(),
              ::testing::StartsWith("256 frames"));

  if (const char* path = std::getenv("VANTLE_PAGE_SCREENSHOT")) {
    std::ofstream(path, std::ios::binary) << browser_->screenshot();
  }
}

TEST_F(PageOnJack, TheLoudnessPanelFollowsTheControlPlane) {
  start_page();
  // The level played is constant: no loudness behind the K-weighting, but a true peak
  // (-12 dBFS, and the step where it starts overshoots between samples by about 1 dB).
  EXPECT_TRUE(browser_->wait_for("return !document.getElementById('loudness-buses').hidden", 5s));
  EXPECT_TRUE(browser_->wait_for(
      "const t = document.getElementById('loud-main-true_peak_dbtp');"
      "return !!t && Number(t.textContent) >= -12.5 && Number(t.textContent) <= -10.5",
      10s));
}

TEST_F(PageOnJack, AReloadServesTheNextMixersPageOnTheSamePortAndThePageFollows) {
  start_page();
  browser_->run("window.vantleBeforeReload = true;");
  const auto reloaded = config().channel(mono("mic").main(1.0)).channel(mono("tape")).channel(mono("guest"));
  ASSERT_EQ(reload(reloaded)["success"], true);
  // The next mixer's page, on the same port, with the new channel; the open page
  // reconnects and rebuilds its strips for it.
  httplib::Client client("127.0.0.1", http_port_);
  auto res = client.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["channels"].size(), 3u);
  EXPECT_TRUE(browser_->wait_for(
      "return !window.vantleBeforeReload && window.vantlePage && window.vantlePage.ready && "
      "!!document.getElementById('strip-2')",
      15s));
  EXPECT_TRUE(shows_near("db-input-0", kLevelDb, 10s));
  EXPECT_EQ(logged("operator's page on http://127.0.0.1:" + std::to_string(http_port_) + "/"), 2u) << log();
}

// About a minute: the page keeps receiving at least ten meter frames a second, and
// neither the browser's script heap nor the mixer's resident memory grows.
TEST_F(PageOnJack, KeepsUpdatingForAMinuteWithoutGrowing) {
  start_page();
  auto heap = [&] {
    return browser_->run("window.gc(); return performance.memory.usedJSHeapSize;").get<double>();
  };
  auto frames = [&] { return browser_->run("return window.vantlePage.counts.meters;").get<double>(); };
  std::this_thread::sleep_for(10s);  // past start-up's allocations
  const double heap_before = heap(), frames_before = frames();
  const long rss_before = mixer_rss_kb();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = (frames() - frames_before) / seconds;
  const double heap_after = heap();
  const long rss_after = mixer_rss_kb();
  RecordProperty("meter_frames_per_second", std::to_string(rate));
  RecordProperty("browser_heap_growth_bytes", std::to_string(heap_after - heap_before));
  RecordProperty("mixer_rss_growth_kb", std::to_string(rss_after - rss_before));
  EXPECT_GE(rate, 10.0);
  EXPECT_LT(heap_after - heap_before, 1.0e6) << heap_before << " -> " << heap_after;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer holds freed memory back (quarantine, shadow): the resident size says
  // nothing there, and the sanitizer itself reports a leak.
#else
  EXPECT_LT(rss_after - rss_before, 2048) << rss_before << " kB -> " << rss_after << " kB";
#endif
  EXPECT_TRUE(shows_near("db-input-0", kLevelDb));
}

}  // namespace
}  // namespace vantle::test
