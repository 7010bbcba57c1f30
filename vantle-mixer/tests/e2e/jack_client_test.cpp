// The mixer against a private dummy JACK server: its ports, its start-up and
// shutdown reports, and the server going away under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class MixerOnJack : public MixerTest {
 protected:
  // Starts the mixer on what is stored and waits until its client has its ports.
  void start_stored(const std::vector<std::string>& args) {
    MixerTest::start_stored(args);
    // The control plane listens before the ports are registered; wait for the last output.
    ASSERT_TRUE(eventually([&] {
      for (const auto& port : jack_.ports()) {
        if (port.ends_with(":cue_relay_line_2")) return true;
      }
      return false;
    })) << log();
  }
  // With its defaults, on the fixture's ports.
  void start_without_config() {
    auto args = port_args();
    args.insert(args.begin(), "--no-config");
    start_stored(args);
  }

  std::vector<std::string> ports_of(const std::string& client) {
    std::vector<std::string> result;
    for (const auto& port : jack_.ports()) {
      if (port.rfind(client + ":", 0) == 0) result.push_back(port.substr(client.size() + 1));
    }
    return result;
  }

};

TEST_F(MixerOnJack, RegistersChannelBusAndSinkPortsInOrder) {
  write_file(runtime_file(), config()
                                 .channel(mono("mic"))
                                 .channel(Channel("tape"))
                                 .channel(Channel("remote").ingest_slot(0))
                                 .channel(mono("phone").ingest_slot(2))
                                 .bus("main", json::Json::array({"pgm_l", "pgm_r"}))
                                 .ingest_slots(3)
                                 .local_sink("booth", "booth_l", "booth_r")
                                 .local_sink("lobby", "lobby_l", "lobby_r", "cue")
                                 .text());
  start_stored({});
  EXPECT_THAT(ports_of("desk"),
              ElementsAreArray({"mic_in", "tape_in_1", "tape_in_2", "pgm_l", "pgm_r", "monitor_out_1",
                                "monitor_out_2", "cue_out_1", "cue_out_2", "main_relay_line_1", "main_relay_line_2",
                                "monitor_relay_line_1", "monitor_relay_line_2", "cue_relay_line_1",
                                "cue_relay_line_2", "booth_l", "booth_r", "lobby_l", "lobby_r"}));
  EXPECT_THAT(jack_.lsp({"-p", "desk:mic_in"}), ::testing::Contains(HasSubstr("input")));
  EXPECT_THAT(jack_.lsp({"-p", "desk:booth_l"}), ::testing::Contains(HasSubstr("output")));
  EXPECT_THAT(log(), HasSubstr("jack client 'desk' opened (sample_rate=48000 buffer=256 frames, status=none)"));
}

TEST_F(MixerOnJack, SigintEndsInAnOrderlyWay) {
  start_without_config();
  EXPECT_THAT(log(), HasSubstr("config (default): 0 channels, jack_name=vantle-mixer, control=127.0.0.1:"));
  mixer_->signal(SIGINT);
  ASSERT_EQ(ended(5s), 0) << log();
  auto messages = log_messages(log());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown requested"), 1);
  EXPECT_EQ(messages.back(), "bye");
  // The state directory is created, but no file is written with --no-config.
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "mixer-state"));
  EXPECT_TRUE(std::filesystem::is_empty(home_.path() / "mixer-state"));
  EXPECT_TRUE(ports_of("vantle-mixer").empty());
}

TEST_F(MixerOnJack, TwoInterruptsLogTwiceAndSayByeOnce) {
  start_without_config();
  // Pending signals merge, so the second comes once the first was seen.
  mixer_->signal(SIGINT);
  ASSERT_TRUE(mixer_->wait_for_err("shutdown requested", 5s));
  mixer_->signal(SIGINT);
  ASSERT_EQ(ended(5s), 0) << log();
  auto messages = log_messages(log());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown requested"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "bye"), 1);
}

// The service manager stops with SIGTERM: the same orderly end as an interrupt.
TEST_F(MixerOnJack, SigtermStopsLikeAnInterrupt) {
  start_without_config();
  mixer_->signal(SIGTERM);
  ASSERT_EQ(ended(5s), 0) << log();
  EXPECT_EQ(logged("shutdown requested"), 1u);
  EXPECT_EQ(logged("bye"), 1u);
}

TEST_F(MixerOnJack, ServerGoingAwayEndsWithStatusOneAndOneWarning) {
  start_without_config();
  jack_.kill();
  ASSERT_EQ(ended(10s), 1) << log();
  // Apart from the one about the shutdown, the only warnings may be xruns of a loaded
  // machine and the meters writer's about its default directory.
  std::vector<std::string> warnings;
  for (const auto& line : lines_of(log())) {
    if (line.find(" WARN ") == std::string::npos) continue;
    if (line.find("vantle_mixer::meters") != std::string::npos || line.find("] JACK xrun") != std::string::npos ||
        line.find(" xruns in the last second") != std::string::npos) {
      continue;
    }
    warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << log();
  EXPECT_THAT(warnings[0], HasSubstr("vantle_mixer::jack_io] JACK shutdown: status="));
  EXPECT_THAT(log(), Not(HasSubstr("bye")));
}

TEST_F(MixerOnJack, CommandLineNameOverridesTheStoredOneWithoutSavingIt) {
  write_file(runtime_file(), config("stored-name").channel(mono("mic")).text());
  const std::string stored = read_file(runtime_file());
  start_stored({"--jack-name", "override"});
  EXPECT_THAT(ports_of("override"), ::testing::Contains("mic_in"));
  EXPECT_TRUE(ports_of("stored-name").empty());
  EXPECT_EQ(read_file(runtime_file()), stored);
}

TEST_F(MixerOnJack, TakenNameIsReplacedByTheOneJackGrants) {
  start_without_config();
  Process second(options(with_own_ports({"--no-config"})));
  ASSERT_TRUE(second.wait_for_err("jack client '", 10s)) << second.err();
  EXPECT_THAT(second.err(), ::testing::ContainsRegex("jack client 'vantle-mixer-[0-9]+' opened .*NAME_NOT_UNIQUE"));
}

TEST_F(MixerOnJack, UncreatableStateDirectoryFailsAfterTheClientWasBuilt) {
  write_file(home_.path() / "blocker", "a file, not a directory");
  auto result =
      Process::run(options(with_own_ports({"--no-config", "--state-dir", (home_.path() / "blocker" / "state").string()})),
                   20s);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("jack client 'vantle-mixer' opened"));
  EXPECT_THAT(result.err, HasSubstr("Error: creating state dir " + (home_.path() / "blocker" / "state").string() +
                                    "\n\nCaused by:\n    "));
  EXPECT_TRUE(ports_of("vantle-mixer").empty());
}

}  // namespace
}  // namespace vantle::test
