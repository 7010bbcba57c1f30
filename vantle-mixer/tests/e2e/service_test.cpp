// The mixer under a service manager: what it says on the notify socket (ready, status,
// reloading, stopping, watchdog pings while its engine runs), SIGTERM as a stop and
// SIGHUP as a reload of the stored configuration. A datagram socket in the test's
// directory stands in for the service manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/control_client.hpp"
#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"
#include "support/service_manager.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Optional;

class ServiceOnJack : public MixerTest {
 protected:
  // A test may have frozen the JACK server: it runs again before the mixer is stopped.
  void TearDown() override {
    jack_.signal(SIGCONT);
    MixerTest::TearDown();
  }

  std::string notify_path() const { return (home_.path() / "notify").string(); }

  // How many "WATCHDOG=1" arrive within `window`.
  static int pings_within(ServiceManagerSocket& manager, std::chrono::milliseconds window) {
    int pings = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto message = manager.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
      pings += message == "WATCHDOG=1";
    }
    return pings;
  }

  // Reads until a message starting with `prefix` arrives (nothing when none does).
  static std::optional<std::string> next_starting(ServiceManagerSocket& manager, const std::string& prefix) {
    while (auto message = manager.next()) {
      if (message->rfind(prefix, 0) == 0) return message;
    }
    return std::nullopt;
  }
};

TEST_F(ServiceOnJack, TellsReadyStatusAReloadAndTheStop) {
  ServiceManagerSocket manager(notify_path());
  start(config().channel(mono("mic")), {}, {{"NOTIFY_SOCKET", manager.address()}});
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_THAT(manager.next(), Optional(MatchesRegex("STATUS=1 channels, 0 relays, 0 senders, [0-9]+ xruns")));

  ASSERT_EQ(reload(config().channel(mono("mic")).channel(mono("tape")))["success"], true) << log();
  EXPECT_THAT(manager.next_step(), Optional(MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+")));
  EXPECT_EQ(manager.next_step(), "READY=1");
  EXPECT_THAT(next_starting(manager, "STATUS=2 channels"), Optional(MatchesRegex("STATUS=2 channels, .*")));

  mixer_->signal(SIGTERM);
  EXPECT_EQ(manager.next_step(), "STOPPING=1");
  ASSERT_EQ(ended(10s), 0) << log();
  EXPECT_EQ(logged("shutdown requested"), 1u);
  EXPECT_EQ(logged("bye"), 1u);
}

// With a watchdog, the pings say the engine runs: a frozen JACK server stops them (and
// the service manager would restart the mixer); when it runs again, so do they.
TEST_F(ServiceOnJack, WatchdogPingsStopWhileTheEngineStalls) {
  ServiceManagerSocket manager(unique_abstract_address());
  start(config().channel(mono("mic")), {},
        {{"NOTIFY_SOCKET", manager.address()}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_EQ(manager.next_step(), "READY=1");
  ASSERT_GE(pings_within(manager, 3s), 2);

  jack_.signal(SIGSTOP);
  // A ping may still be on its way for the cycles run just before the stop.
  pings_within(manager, 2s);
  EXPECT_EQ(pings_within(manager, 4s), 0);
  // The mixer itself is not stuck: its control plane answers.
  EXPECT_FALSE(client_->request_until_answered({{"op", "get_config"}}).is_null());

  jack_.signal(SIGCONT);
  EXPECT_EQ(next_starting(manager, "WATCHDOG=1"), "WATCHDOG=1") << log();
}

// SIGHUP reloads the state directory's runtime-config.json as a "reload_config"
// request would: the operators' live values stay for the channels that stay, the
// command line's overrides still hold, and a file that cannot be used changes nothing.
TEST_F(ServiceOnJack, SighupReloadsTheStoredConfiguration) {
  ServiceManagerSocket manager(notify_path());
  // The stored file names a control port of its own; the command line's wins.
  const std::uint16_t stored_port = free_udp_port();
  start(config().control_port(stored_port).channel(Channel("mic").mono().label("Mic")).channel(mono("tape")),
        port_args(), {{"NOTIFY_SOCKET", manager.address()}});
  ASSERT_EQ(manager.next_step(), "READY=1");
  client_->send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "main"}, {"gain", 0.3}});
  ASSERT_TRUE(eventually([&] { return state()["channels"][0]["main"] == 0.3; })) << state().dump();

  const auto edited = config()
                          .control_port(stored_port)
                          .channel(Channel("mic").mono().label("Mic 1"))
                          .channel(mono("tape"))
                          .channel(mono("guest"))
                          .set("contol_port", 1);  // a typo: warned about, ignored
  write_file(runtime_file(), edited.text());
  mixer_->signal(SIGHUP);
  EXPECT_THAT(manager.next_step(), Optional(MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+")));
  EXPECT_EQ(manager.next_step(), "READY=1");
  const Json running = client_->request_until_answered({{"op", "get_config"}});
  ASSERT_EQ(running["channels"].size(), 3u) << log();
  EXPECT_EQ(running["channels"][0]["label"], "Mic 1");
  EXPECT_EQ(client_->request({{"op", "get_full_config"}})["control_port"], control_port_);
  EXPECT_EQ(state()["channels"][0]["main"], 0.3);  // carried over
  EXPECT_EQ(json::parse(read_file(runtime_file()))["control_port"], stored_port);
  EXPECT_TRUE(eventually([&] { return logged("reload complete: 3 channels") == 1; })) << log();
  EXPECT_EQ(logged("SIGHUP: reloading " + runtime_file().string()), 1u);
  EXPECT_EQ(logged("configuration: unknown member contol_port (ignored)"), 1u);

  const std::string warning = "SIGHUP: not reloading, the running config stays: ";
  const std::string duplicate = config().channel(mono("mic")).channel(mono("mic")).text();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string logged;
  } cases[] = {
      {"broken JSON", [&] { write_file(runtime_file(), R"({"channels": [)"); }, warning + "invalid config JSON: "},
      {"invalid", [&] { write_file(runtime_file(), duplicate); }, warning + "config validation failed: "},
      {"a pipe",
       [&] {
         std::filesystem::remove(runtime_file());
         ASSERT_EQ(::mkfifo(runtime_file().c_str(), 0600), 0);
       },
       warning + "reading " + runtime_file().string() + ": not a regular file"},
      {"missing", [&] { std::filesystem::remove(runtime_file()); },
       warning + "reading " + runtime_file().string() + ": not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    mixer_->signal(SIGHUP);
    // The service manager hears the reload end either way.
    EXPECT_THAT(manager.next_step(), Optional(HasSubstr("RELOADING=1")));
    EXPECT_EQ(manager.next_step(), "READY=1");
    EXPECT_TRUE(mixer_->wait_for_err(c.logged, 10s)) << log();
    const Json still = client_->request_until_answered({{"op", "get_config"}});
    ASSERT_EQ(still["channels"].size(), 3u);
    EXPECT_EQ(still["channels"][0]["label"], "Mic 1");
    EXPECT_EQ(state()["channels"][0]["main"], 0.3);
  }
  EXPECT_EQ(logged("mixer dropped, rebuilding..."), 1u) << "only the good file was reloaded";
}

}  // namespace
}  // namespace vantle::test
