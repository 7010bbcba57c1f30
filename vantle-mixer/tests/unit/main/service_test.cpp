/*
 * Tests the messages ServiceNotifier sends to a service-manager socket bound in a temporary
 * directory. READY is sent once the engine has run cycles, STATUS when the text changes but at
 * most once a second, and WATCHDOG pings only while cycles advance. The reload sequence is
 * RELOADING, READY, STOPPING. pass takes the cycle count, the status text and a time, so each test
 * sets the clock itself.
 */
#include "main/service.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "support/service_manager.hpp"
#include "support/temp_dir.hpp"

namespace vantle::app {
namespace {

using namespace std::chrono_literals;
using Clock = ServiceNotifier::Clock;

class ServiceNotifierTest : public ::testing::Test {
 protected:
  // A nullopt watchdog means no pings are expected at all.
  ServiceNotifier notifier(std::optional<Clock::duration> watchdog) {
    return ServiceNotifier(notify::Notifier(manager_.address()), watchdog);
  }
  // Everything that has arrived by now (a local datagram is queued when its send returns).
  std::vector<std::string> received() {
    std::vector<std::string> messages;
    while (auto message = manager_.next(0ms)) messages.push_back(*message);
    return messages;
  }

  test::TempDir dir_;
  test::ServiceManagerSocket manager_{(dir_.path() / "notify").string()};
  Clock::time_point t0_ = Clock::now();
};

using Messages = std::vector<std::string>;

TEST_F(ServiceNotifierTest, ReadyOnceTheEngineHasRunThenTheStatusWhenItChangesAtMostOnceASecond) {
  auto service = notifier(std::nullopt);
  // Zero cycles means not ready. At 200 ms three cycles send READY then STATUS. At 1600 ms the
  // changed text goes out. The texts at 1800 and 2400 ms are within a second of 1600 ms and are
  // held. At 2600 ms only the latest text is sent; the one-xrun text never is.
  service.pass(0, "1 channels, 0 relays, 0 senders, 0 xruns", t0_);
  EXPECT_EQ(received(), Messages{});  // activated, no cycle yet: not ready
  service.pass(3, "1 channels, 0 relays, 0 senders, 0 xruns", t0_ + 200ms);
  EXPECT_EQ(received(), (Messages{"READY=1", "STATUS=1 channels, 0 relays, 0 senders, 0 xruns"}));
  service.pass(9, "1 channels, 0 relays, 0 senders, 0 xruns", t0_ + 1400ms);
  EXPECT_EQ(received(), Messages{});  // unchanged
  service.pass(12, "1 channels, 1 relays, 0 senders, 0 xruns", t0_ + 1600ms);
  EXPECT_EQ(received(), Messages{"STATUS=1 channels, 1 relays, 0 senders, 0 xruns"});
  service.pass(15, "1 channels, 1 relays, 0 senders, 1 xruns", t0_ + 1800ms);
  service.pass(18, "1 channels, 1 relays, 0 senders, 2 xruns", t0_ + 2400ms);
  EXPECT_EQ(received(), Messages{});  // a second has not passed
  service.pass(21, "1 channels, 1 relays, 0 senders, 2 xruns", t0_ + 2600ms);
  EXPECT_EQ(received(), Messages{"STATUS=1 channels, 1 relays, 0 senders, 2 xruns"});
}

// A 2 s watchdog gives pings every second. The expected list fits a ping whenever cycles grew
// since the previous ping. At 3000 ms they had grown since 2000 ms, though not since 2800 ms. At
// 4000 and 5000 ms they had not grown. At 6000 ms they had again.
TEST_F(ServiceNotifierTest, WatchdogPingsEveryHalfIntervalOnlyWhileTheEngineRuns) {
  auto service = notifier(Clock::duration(2s));
  const std::string status = "0 channels, 0 relays, 0 senders, 0 xruns";
  // Passes of 200 ms; the engine runs until 3 s, stalls until 6 s, then runs again.
  std::uint64_t cycles = 0;
  std::vector<int> pings;  // at which milliseconds
  for (int ms = 0; ms <= 9000; ms += 200) {
    if (ms < 3000 || ms >= 6000) cycles += 37;
    service.pass(cycles, status, t0_ + std::chrono::milliseconds(ms));
    for (const auto& message : received()) {
      if (message == "WATCHDOG=1") pings.push_back(ms);
    }
  }
  EXPECT_EQ(pings, (std::vector<int>{1000, 2000, 3000, 6000, 7000, 8000, 9000}));
}

TEST_F(ServiceNotifierTest, WithoutAWatchdogNoPings) {
  auto service = notifier(std::nullopt);
  for (int ms = 0; ms <= 5000; ms += 200) {
    // Cycles start at 1, so the first pass counts as run. The constant text "s" yields one READY
    // and one STATUS over five seconds, and no WATCHDOG.
    service.pass(1 + static_cast<unsigned>(ms), "s", t0_ + std::chrono::milliseconds(ms));
  }
  EXPECT_EQ(received(), (Messages{"READY=1", "STATUS=s"}));
}

TEST_F(ServiceNotifierTest, AReloadSaysReloadingWithTheMonotonicTimeThenReady) {
  auto service = notifier(std::nullopt);
  service.pass(1, "s", t0_);
  // Drains the READY and STATUS from the first pass.
  received();
  // The two CLOCK_MONOTONIC readings around reloading() bound the MONOTONIC_USEC it reports.
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  service.reloading();
  clock_gettime(CLOCK_MONOTONIC, &after);
  service.reloaded();
  service.stopping();
  const auto messages = received();
  ASSERT_EQ(messages.size(), 3u);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  // rfind at position 0 returning 0 is a starts-with check.
  ASSERT_EQ(messages[0].rfind(prefix, 0), 0u) << messages[0];
  const auto usec = std::stoull(messages[0].substr(prefix.size()));
  // Converts to whole microseconds, dropping the sub-microsecond nanoseconds, the unit
  // MONOTONIC_USEC uses.
  auto micros = [](const timespec& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1000000 + static_cast<unsigned long long>(t.tv_nsec) / 1000;
  };
  EXPECT_GE(usec, micros(before));
  EXPECT_LE(usec, micros(after));
  EXPECT_EQ(messages[1], "READY=1");
  EXPECT_EQ(messages[2], "STOPPING=1");
}

}  // namespace
}  // namespace vantle::app
