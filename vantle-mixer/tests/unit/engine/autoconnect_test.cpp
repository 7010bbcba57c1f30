/*
 * Tests the autoconnect worker against a JACK server set up by the test support code: the
 * background loop that start_autoconnect launches, a single autoconnect_pass driven by hand, and
 * the interval read from the environment. The fixture opens an observer client to inspect
 * connections and to check whether the worker's client is registered. It hands the worker a
 * Lifeline built from a shared running flag and stop signal. TearDown requests a stop and waits
 * for the worker's client to disappear, so no later test meets it. Log lines come from a capture
 * on the jack_io logger, which SetUp clears; timing checks poll with eventually or sleep whole
 * multiples of kInterval so several passes can run.
 */
#include "engine/autoconnect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"
#include "support/jack_probe.hpp"
#include "support/jack_server.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace vantle::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What the worker logged, level and message.
test::LogCapture& captured() { return test::LogCapture::of("vantle_mixer::jack_io"); }
using test::eventually;

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

// Kept short so that sleeps of a few intervals let the worker run several passes within a test.
constexpr auto kInterval = 100ms;

class AutoconnectOnJack : public ::testing::Test {
 protected:
  void SetUp() override {
    jack_.use_in_this_process();
    jack_status_t status{};
    // JackNoStartServer makes the open fail rather than launch a server of its own.
    observer_ = jack_client_open("observer", JackNoStartServer, &status);
    ASSERT_NE(observer_, nullptr);
    // Cleared after the observer opens, so each test sees only lines logged from here on.
    captured().clear();
  }

  void TearDown() override {
    // The stop comes first so the worker closes its client before the fixture closes the observer
    // it uses to watch for that.
    stop_->request_stop();
    // The worker closes its client as it ends; a later test must not meet it.
    EXPECT_TRUE(eventually([&] { return !helper_present(); })) << "the helper client outlived its Mixer";
    if (helper_ != nullptr) jack_client_close(helper_);
    if (observer_ != nullptr) jack_client_close(observer_);
  }

  // Every Lifeline made here shares running_ and stop_, so one request_stop on stop_ is seen by
  // all of them.
  Lifeline lifeline() const { return Lifeline(running_, stop_); }

  // A client named kAutoconnectClientName is present exactly when JACK returns a uuid for it; that
  // uuid must be released with jack_free.
  bool helper_present() const {
    if (observer_ == nullptr) return false;
    char* uuid = jack_get_uuid_for_client_name(observer_, kAutoconnectClientName);
    if (uuid == nullptr) return false;
    jack_free(uuid);
    return true;
  }

  // A source port that does not exist counts as not connected.
  bool connected(const std::string& src, const std::string& dst) const {
    jack_port_t* port = jack_port_by_name(observer_, src.c_str());
    return port != nullptr && jack_port_connected_to(port, dst.c_str()) > 0;
  }

  // A client of the test's own for driving passes by hand.
  jack_client_t* helper() {
    // Opened on first use and reused for the rest of the test; it stays null if the open fails.
    if (helper_ == nullptr) {
      jack_status_t status{};
      helper_ = jack_client_open("wire-by-hand", JackNoStartServer, &status);
    }
    return helper_;
  }

  test::JackServer jack_;
  jack_client_t* observer_ = nullptr;
  jack_client_t* helper_ = nullptr;
  RunningFlag running_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};

TEST_F(AutoconnectOnJack, ConnectsASourceThatAppearsLaterAndRestoresItAfterADisconnect) {
  const std::string src = "probe:late_out", dst = "system:playback_1";
  start_autoconnect({{src, dst}}, lifeline(), kInterval);
  ASSERT_TRUE(eventually([&] { return helper_present(); }));
  // Three intervals give the worker about three passes while the source port does not yet exist.
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_THAT(captured().lines(), IsEmpty()) << "a rule without its ports waits silently";

  // Registering the probe's port is what makes the source appear partway through the test.
  test::JackProbe probe(jack_, {"late_out"}, {});
  ASSERT_EQ(probe.source_name(0), src);
  EXPECT_TRUE(eventually([&] { return connected(src, dst); }));
  const std::string made = "info autoconnect: probe:late_out \u2192 system:playback_1";
  // The worker logs just after JACK has made the connection.
  EXPECT_TRUE(eventually([&] { return !captured().lines().empty(); }));
  EXPECT_THAT(captured().lines(), ElementsAre(made));

  // Passes over an existing connection say nothing.
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_THAT(captured().lines(), ElementsAre(made));

  // Once this is undone, the next pass should remake the connection and log the same line a second
  // time.
  ASSERT_EQ(jack_disconnect(observer_, src.c_str(), dst.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return connected(src, dst); }));
  EXPECT_TRUE(eventually([&] { return captured().lines().size() >= 2; }));
  // The extra wait checks that restoring the connection produced exactly one more line and no
  // third.
  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_THAT(captured().lines(), ElementsAre(made, made));
}

TEST_F(AutoconnectOnJack, EndsWithItsMixerAndClosesItsClient) {
  start_autoconnect({{"system:capture_1", "system:playback_1"}}, lifeline(), kInterval);
  ASSERT_TRUE(eventually([&] { return connected("system:capture_1", "system:playback_1"); }));
  // The check is at least one, not exactly one, because JACK's client thread also carries the
  // name.
  EXPECT_GE(threads_named("autoconnect"), 1);  // JACK's own client thread inherits the name

  stop_->request_stop();
  EXPECT_TRUE(eventually([&] { return !helper_present(); }));
  EXPECT_TRUE(eventually([&] { return threads_named("autoconnect") == 0; }));
  // The worker has ended, so nothing should remake this connection; the log still holds only the
  // first line.
  ASSERT_EQ(jack_disconnect(observer_, "system:capture_1", "system:playback_1"), 0);
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_FALSE(connected("system:capture_1", "system:playback_1"));
  EXPECT_EQ(captured().lines().size(), 1u);
}

TEST_F(AutoconnectOnJack, WithoutAServerWarnsOnceAndEnds) {
  ::setenv("JACK_DEFAULT_SERVER", "vantle-no-such-server", 1);
  start_autoconnect({{"system:capture_1", "system:playback_1"}}, lifeline(), kInterval);
  // The longer timeouts allow for the open attempt taking a while to fail.
  EXPECT_TRUE(eventually([&] { return !captured().lines().empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return threads_named("autoconnect") == 0; }, 10s));
  EXPECT_THAT(captured().lines(), ElementsAre(StartsWith("warning autoconnect helper client failed to open: ")));
  EXPECT_FALSE(connected("system:capture_1", "system:playback_1"));
}

TEST_F(AutoconnectOnJack, APassMakesEachMissingConnectionOnceInOrder) {
  const std::vector<config::AutoConnect> rules = {
      {"system:capture_2", "system:playback_2"},
      {"nobody:out", "system:playback_1"},
      {"system:capture_1", "system:playback_1"},
  };
  // The middle rule has no source port and is skipped without a log line, so two of the three
  // rules connect, in rule order.
  EXPECT_EQ(autoconnect_pass(helper(), rules), 2u);
  EXPECT_THAT(captured().lines(), ElementsAre("info autoconnect: system:capture_2 \u2192 system:playback_2",
                                              "info autoconnect: system:capture_1 \u2192 system:playback_1"));
  EXPECT_TRUE(connected("system:capture_2", "system:playback_2"));
  EXPECT_TRUE(connected("system:capture_1", "system:playback_1"));

  captured().clear();
  // A second pass over connections that already exist makes none and logs nothing.
  EXPECT_EQ(autoconnect_pass(helper(), rules), 0u);
  EXPECT_THAT(captured().lines(), IsEmpty());

  // A dropped Mixer stops in the middle of a pass.
  ASSERT_EQ(jack_disconnect(observer_, "system:capture_2", "system:playback_2"), 0);
  // The server applies a graph change after the call returns; wait until it shows.
  ASSERT_TRUE(eventually([&] { return !connected("system:capture_2", "system:playback_2"); }));
  stop_->request_stop();
  const Lifeline ended = lifeline();
  // The ended lifeline stops the pass before it can restore the first rule, even though that
  // rule's connection is missing.
  EXPECT_EQ(autoconnect_pass(helper(), rules, &ended), 0u);
  EXPECT_FALSE(connected("system:capture_2", "system:playback_2"));
}

TEST_F(AutoconnectOnJack, RulesThatCannotBeLookedUpAreSkippedSilently) {
  using namespace std::string_literals;
  // The what text labels each case through SCOPED_TRACE.
  const struct {
    const char* what;
    config::AutoConnect rule;
  } cases[] = {
      {"missing source", {"nobody:out", "system:playback_1"}},
      {"missing destination", {"system:capture_1", "nobody:in"}},
      // JACK matches an empty name against ports without an alias, the first of which
      // is system:capture_1.
      {"empty source", {"", "system:playback_1"}},
      {"empty destination", {"system:capture_1", ""}},
      // Cut at the NUL these would name real ports.
      {"NUL in the source", {"system:capture_1\0:gone"s, "system:playback_1"}},
      {"NUL in the destination", {"system:capture_1", "system:playback_1\0:gone"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captured().clear();
    EXPECT_EQ(autoconnect_pass(helper(), {c.rule}), 0u);
    EXPECT_THAT(captured().lines(), IsEmpty());
    // Each bad name points close to a real pair of ports, so this checks that a partial match did
    // not connect them.
    EXPECT_FALSE(connected("system:capture_1", "system:playback_1"));
  }
}

TEST_F(AutoconnectOnJack, ARefusedConnectionIsReportedEveryPass) {
  // Ports of a client that is not active cannot be connected.
  jack_status_t status{};
  // This client is never activated, so JACK refuses connections to its ports.
  jack_client_t* idle = jack_client_open("idle", JackNoStartServer, &status);
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(jack_port_register(idle, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);

  const struct {
    config::AutoConnect rule;
    const char* reason;
  } cases[] = {
      {{"system:playback_1", "system:playback_2"}, "source is not an output port"},
      {{"system:capture_1", "system:capture_2"}, "destination is not an input port"},
      {{"system:playback_1", "system:capture_1"},
       "source is not an output port and destination is not an input port"},
      {{"idle:out", "system:playback_1"}, "JACK error code -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    captured().clear();
    // The expected warning is the source, an arrow, the destination and then the reason.
    const std::string warning = "warning autoconnect " + c.rule.src + " \u2192 " + c.rule.dst + ": " + c.reason;
    // Two passes give two identical warnings, so a refusal is not remembered between passes.
    EXPECT_EQ(autoconnect_pass(helper(), {c.rule}), 0u);
    EXPECT_EQ(autoconnect_pass(helper(), {c.rule}), 0u);
    EXPECT_THAT(captured().lines(), ElementsAre(warning, warning));
  }
  jack_client_close(idle);
}

TEST(AutoconnectInterval, FiveSecondsUnlessAPositiveNumberOfMillisecondsIsGiven) {
  const struct {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds expected;
  } cases[] = {
      {nullptr, 5000ms}, {"250", 250ms}, {"1", 1ms}, {"0", 5000ms},
      {"-20", 5000ms},   {"", 5000ms},   {"1.5", 5000ms}, {"20ms", 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // setenv's last argument 1 overwrites the value the previous case set.
    if (c.value) {
      ::setenv(kAutoconnectIntervalVariable, c.value, 1);
    } else {
      ::unsetenv(kAutoconnectIntervalVariable);
    }
    EXPECT_EQ(autoconnect_interval(), c.expected);
  }
  ::unsetenv(kAutoconnectIntervalVariable);
}

}  // namespace
}  // namespace vantle::engine
