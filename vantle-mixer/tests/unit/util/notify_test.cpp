/*
 * Tests the service-manager notifier and the watchdog interval read from the environment. Each
 * test sets the environment through ScopedVariable, then builds a Notifier from it or by hand and
 * checks what a listening socket received or what was logged. The tests cover delivery to a
 * filesystem path and to an abstract name, staying disabled when the variable is unset or empty, a
 * single warning for an unreachable address, and moves. The watchdog cases check which values of
 * WATCHDOG_USEC and WATCHDOG_PID give an interval.
 */
#include "util/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/log_capture.hpp"
#include "support/service_manager.hpp"
#include "support/temp_dir.hpp"

namespace vantle::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Sets (or with nullopt unsets) a variable for the length of a test.
class ScopedVariable {
 public:
  // The old value is copied into a string before setenv runs, because setenv may invalidate the
  // pointer getenv returned.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was set, even to empty, gets its old value back; one that was unset is removed
  // again.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the caller's string must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Notifier, OneDatagramPerMessageToAPathOrAnAbstractName) {
  test::TempDir dir;
  for (const std::string& address : {(dir.path() / "notify").string(), test::unique_abstract_address()}) {
    SCOPED_TRACE(address);
    test::ServiceManagerSocket manager(address);
    ScopedVariable socket(kSocketVariable, address);
    Notifier notifier = Notifier::from_environment();
    ASSERT_TRUE(notifier.enabled());
    // send yields false once the message is handed over; a true value means it failed.
    EXPECT_FALSE(notifier.send("READY=1"));
    EXPECT_FALSE(notifier.send("RELOADING=1\nMONOTONIC_USEC=5"));
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(), "RELOADING=1\nMONOTONIC_USEC=5");
  }
}

TEST(Notifier, WithoutTheVariableNothingIsSent) {
  // Both cases are tried: the variable unset, and the variable set to empty.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedVariable socket(kSocketVariable, value);
    Notifier notifier = Notifier::from_environment();
    EXPECT_FALSE(notifier.enabled());
    EXPECT_FALSE(notifier.send("READY=1"));
  }
}

// The service manager gone or the variable wrong: a warning once, the mixer goes on.
TEST(Notifier, AnAddressThatCannotBeReachedIsOneWarning) {
  test::TempDir dir;
  auto& log = test::LogCapture::of("vantle_mixer");
  const std::string cases[] = {
      (dir.path() / "nobody-listens").string(),
      "relative/path",
      "/" + std::string(200, 'x'),
  };
  for (const auto& address : cases) {
    SCOPED_TRACE(address);
    log.clear();
    Notifier notifier(address);
    ASSERT_TRUE(notifier.enabled());
    // Both sends report failure, yet the log must hold only one warning per address.
    EXPECT_TRUE(notifier.send("READY=1"));
    EXPECT_TRUE(notifier.send("WATCHDOG=1"));
    const auto warnings = log.matching("service manager notification to " + address + " failed");
    EXPECT_THAT(warnings, SizeIs(1)) << testing::PrintToString(log.lines());
  }
}

TEST(Notifier, AMovedNotifierSendsAndTheOldOneIsSilent) {
  test::TempDir dir;
  test::ServiceManagerSocket manager((dir.path() / "notify").string());
  Notifier first(manager.address());
  Notifier second = std::move(first);
  EXPECT_FALSE(first.enabled());  // NOLINT(bugprone-use-after-move): what a move leaves
  EXPECT_FALSE(second.send("STOPPING=1"));
  EXPECT_EQ(manager.next(), "STOPPING=1");
}

// 20000000 microseconds is 20s. A WATCHDOG_PID that is unset, empty or our own pid is accepted.
// The parent's pid or non-digits reject the interval. So do zero, a negative number, a unit suffix
// and values too large.
TEST(WatchdogInterval, FromTheVariablesWhenTheyAreMeantForUs) {
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<std::chrono::microseconds> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"20000000", std::nullopt, 20s},
      {"20000000", "", 20s},
      {"20000000", own, 20s},
      {"20000000", std::to_string(::getppid()), std::nullopt},  // inherited from a parent
      {"20000000", "12ab", std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"20s", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)") + " / " + c.pid.value_or("(unset)"));
    ScopedVariable usec("WATCHDOG_USEC", c.usec);
    ScopedVariable pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(watchdog_interval_from_environment(), c.expected);
  }
}

}  // namespace
}  // namespace vantle::notify
