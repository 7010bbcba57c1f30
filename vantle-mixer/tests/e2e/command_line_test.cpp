// The command line, the environment fall-backs, the overrides and the start-up
// reports, observed by running the binary. Without a JACK server the start-up goes
// as far as the "bootstrapping JACK client" failure, after the configuration line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/mixer_fixture.hpp"

namespace vantle::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Passes nullptr to use_jack so the run has no JACK server to reach, which is what makes start-up
// end at the bootstrap failure; the run is given a 20-second limit.
ProcessResult run_without_jack(ProcessOptions options) {
  use_jack(options, nullptr);
  return Process::run(std::move(options), std::chrono::seconds(20));
}

// Returns the first logged message that starts with "config (", because rfind at position 0 only
// matches a prefix; an empty string means no configuration line was logged, and the token-file
// test relies on that.
std::string config_line(const ProcessResult& result) {
  for (const auto& message : log_messages(result.err)) {
    if (message.rfind("config (", 0) == 0) return message;
  }
  return "";
}

// Help and version must exit with status 0 and print to stdout; the help text is checked phrase by
// phrase so each documented option and environment variable has to stay listed.
TEST(CommandLine, HelpAndVersionPrintToStdoutAndSucceed) {
  TempDir home;
  auto help = Process::run(mixer_options(home.path(), {"--help"}));
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"State directory for runtime config and state files",
                           "Path to legacy TOML config file (for migration)",
                           "Start with empty config (first-boot mode). Ignores existing configs",
                           "Override the JACK client name", "Override the UDP control port (default 19997)",
                           "Override the control bind address (default 127.0.0.1)",
                           "Override the UDP broadcast port (default 5005)", "STATE_DIR", "BROADCAST_PORT", "--restore-scene", "RESTORE_SCENE=true|false", "--http-port",
                           "HTTP_PORT", "--http-bind", "HTTP_BIND"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  auto version = Process::run(mixer_options(home.path(), {"--version"}));
  EXPECT_EQ(version.status, 0);
  // Only the version substring is checked, and the short "-V" form is checked for its status
  // alone.
  EXPECT_THAT(version.out, HasSubstr("0.1.0"));
  EXPECT_EQ(Process::run(mixer_options(home.path(), {"-V"})).status, 0);
}

// One rejected command line: a name for the test suffix, the arguments, and environment entries
// merged into the process options before the run.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// A status of 2 separates a usage error from a configuration failure, which is status 1.
TEST_P(UsageErrors, ExitWithStatusTwoBeforeReadingAnyConfig) {
  TempDir home;
  auto options = mixer_options(home.path(), GetParam().args);
  for (const auto& [k, v] : GetParam().env) options.env[k] = v;
  // A broken runtime file would be a status 1 if it were read.
  write_file(home.path() / "mixer-state" / "runtime-config.json", "{ broken");
  auto result = run_without_jack(std::move(options));
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("resolving config")));
}

// The lambda turns each case's name into the test-name suffix, so every name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(UsageCase{"unknown_option", {"--bogus"}, {}},
                      UsageCase{"missing_value", {"--jack-name"}, {}},
                      UsageCase{"positional", {"extra"}, {}},
                      UsageCase{"control_port_too_big", {"--control-port", "70000"}, {}},
                      UsageCase{"control_port_negative", {"--control-port", "-1"}, {}},
                      UsageCase{"broadcast_port_not_number", {"--broadcast-port", "abc"}, {}},
                      UsageCase{"control_port_env_too_big", {}, {{"CONTROL_PORT", "70000"}}},
                      UsageCase{"broadcast_port_env_fraction", {}, {{"BROADCAST_PORT", "5005.5"}}},
                      UsageCase{"no_config_yes", {}, {{"NO_CONFIG", "yes"}}},
                      UsageCase{"no_config_one", {}, {{"NO_CONFIG", "1"}}},
                      UsageCase{"restore_scene_yes", {}, {{"RESTORE_SCENE", "yes"}}},
                      UsageCase{"control_token_file_env_empty", {}, {{"CONTROL_TOKEN_FILE", ""}}},
                      UsageCase{"control_token_file_without_value", {"--control-token-file"}, {}},
                      UsageCase{"http_port_too_big", {"--http-port", "70000"}, {}},
                      UsageCase{"http_port_env_not_number", {}, {{"HTTP_PORT", "eighty"}}},
                      UsageCase{"http_bind_host_name", {"--http-bind", "localhost"}, {}},
                      UsageCase{"http_bind_env_garbage", {}, {{"HTTP_BIND", "1.2.3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs twice, first with the --no-config option and then with NO_CONFIG=true in the environment;
// both must skip the broken runtime file and report the default configuration.
TEST(CommandLine, NoConfigStartsFromDefaultsAndReadsNothing) {
  TempDir home;
  write_file(home.path() / "mixer-state" / "runtime-config.json", "{ broken");
  for (auto setup : {std::vector<std::string>{"--no-config"}, std::vector<std::string>{}}) {
    auto options = mixer_options(home.path(), setup);
    if (setup.empty()) options.env["NO_CONFIG"] = "true";
    auto result = run_without_jack(std::move(options));
    // Status 1 here is the expected JACK bootstrap failure, not a configuration error.
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("--no-config: starting with empty config (first-boot mode)"));
    EXPECT_EQ(config_line(result),
              "config (default): 0 channels, jack_name=vantle-mixer, control=127.0.0.1:19997, broadcast_port=5005");
  }
  // NO_CONFIG=false reads the (broken) runtime file.
  auto options = mixer_options(home.path());
  // Shows that "false" really turns the switch off: the broken file is read and the run fails
  // while resolving the configuration.
  options.env["NO_CONFIG"] = "false";
  auto result = run_without_jack(std::move(options));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("Error: resolving config"));
}

TEST(CommandLine, OverridesFromOptionsAndEnvironment) {
  TempDir home;
  auto options = mixer_options(home.path(), {"--no-config", "--jack-name", "studio", "--control-port", "0"});
  options.env["CONTROL_BIND"] = "0.0.0.0";
  options.env["BROADCAST_PORT"] = "6006";
  options.env["CONTROL_PORT"] = "1234";  // the option wins
  auto result = run_without_jack(std::move(options));
  EXPECT_EQ(config_line(result),
            "config (default): 0 channels, jack_name=studio, control=0.0.0.0:0, broadcast_port=6006");
}

// The two files differ in name and channel count, so the configuration line shows which state
// directory was read: home/mixer-state by default, STATE_DIR when set, and --state-dir over
// STATE_DIR.
TEST(CommandLine, StateDirectoryFromHomeOptionOrVariable) {
  TempDir home;
  const std::string stored = R"({"jack_name": "from-home", "channels": [{"id": "a"}]})";
  write_file(home.path() / "mixer-state" / "runtime-config.json", stored);
  write_file(home.path() / "other" / "runtime-config.json",
             R"({"jack_name": "from-other", "channels": [{"id": "a"}, {"id": "b"}]})");

  auto by_default = run_without_jack(mixer_options(home.path()));
  EXPECT_THAT(config_line(by_default), HasSubstr("config (json): 1 channels, jack_name=from-home"));

  auto by_variable = mixer_options(home.path());
  by_variable.env["STATE_DIR"] = (home.path() / "other").string();
  EXPECT_THAT(config_line(run_without_jack(std::move(by_variable))), HasSubstr("jack_name=from-other"));

  auto option_wins = mixer_options(home.path(), {"--state-dir", (home.path() / "mixer-state").string()});
  option_wins.env["STATE_DIR"] = (home.path() / "other").string();
  EXPECT_THAT(config_line(run_without_jack(std::move(option_wins))), HasSubstr("jack_name=from-home"));
}

// With HOME removed from the environment and the working directory set to the temporary directory,
// a "~/mixer-state" path must resolve to a real directory named "~" under the working directory.
TEST(CommandLine, WithoutHomeTheTildePathsStayRelative) {
  TempDir cwd;
  write_file(cwd.path() / "~" / "mixer-state" / "runtime-config.json",
             R"({"jack_name": "literal-tilde", "channels": []})");
  auto options = mixer_options(cwd.path());
  options.env["HOME"] = std::nullopt;
  options.cwd = cwd.path().string();
  auto result = run_without_jack(std::move(options));
  EXPECT_THAT(config_line(result), HasSubstr("jack_name=literal-tilde"));
}

// A TOML file at home/mixer/vantle-mixer.toml is read when no runtime file exists, reported as
// "config (toml)", and written out as runtime-config.json before the JACK failure.
TEST(CommandLine, LegacyFileMigratesFromTheDefaultPath) {
  TempDir home;
  write_file(home.path() / "mixer" / "vantle-mixer.toml", "jack_name = \"legacy\"\n[[channels]]\nid = \"mic\"\n");
  auto result = run_without_jack(mixer_options(home.path()));
  EXPECT_THAT(config_line(result), HasSubstr("config (toml): 1 channels, jack_name=legacy"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "mixer-state" / "runtime-config.json"));
}

// A duplicate "channels" key must fail parsing; the error shows its cause chain with numbered
// causes.
TEST(CommandLine, UnreadableConfigurationReportsItsChainAndWritesNothing) {
  TempDir home;
  const std::string broken = R"({"channels": [], "channels": []})";
  write_file(home.path() / "mixer-state" / "runtime-config.json", broken);
  auto result = run_without_jack(mixer_options(home.path()));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("Error: resolving config\n\nCaused by:\n    0: parsing JSON config\n    1: "));
  EXPECT_THAT(result.err, HasSubstr("duplicate field `channels`"));
  // The broken file must be left byte for byte, and no ".tmp" file may be left behind.
  EXPECT_EQ(read_file(home.path() / "mixer-state" / "runtime-config.json"), broken);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "mixer-state" / "runtime-config.json.tmp"));
}

// Three ways to give an unusable token file: a missing path by option, the same by
// CONTROL_TOKEN_FILE, and a file whose first line is empty because it starts with a newline.
TEST(CommandLine, AnUnusableControlTokenFileIsFatalBeforeAnythingElse) {
  TempDir home;
  const auto missing = home.path() / "no-token";
  const auto blank = home.path() / "blank-token";
  write_file(blank, "\nsecret\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path file;
    const char* cause;
  };
  for (const auto& c : {Case{{"--control-token-file", missing.string()}, {}, missing, "No such file or directory"},
                        Case{{}, {{"CONTROL_TOKEN_FILE", missing.string()}}, missing, "No such file or directory"},
                        Case{{"--control-token-file", blank.string()}, {}, blank, "first line is empty"}}) {
    auto options = mixer_options(home.path(), c.args);
    for (const auto& [k, v] : c.env) options.env[k] = v;
    auto result = run_without_jack(std::move(options));
    EXPECT_EQ(result.status, 1);
    // The message names the exact path, and each case's own cause must appear under "Caused by".
    EXPECT_THAT(result.err, HasSubstr("Error: reading control token file " + c.file.string() + "\n\nCaused by:\n    "));
    EXPECT_THAT(result.err, HasSubstr(c.cause));
    // Nothing else was tried: no configuration read, no JACK client.
    EXPECT_THAT(result.err, Not(HasSubstr("bootstrapping JACK client")));
    // An empty configuration line means the configuration was never resolved, so the token file is
    // read before it.
    EXPECT_EQ(config_line(result), "");
  }
}

// The cause chain must show "opening JACK client" under the bootstrap step, and the output must
// not contain "bye".
TEST(CommandLine, NoJackServerIsFatalWithTheBootstrapContext) {
  TempDir home;
  auto result = run_without_jack(mixer_options(home.path(), with_own_ports({"--no-config"})));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("Error: bootstrapping JACK client\n\nCaused by:\n    0: opening JACK client\n    1: "));
  EXPECT_THAT(result.err, Not(HasSubstr("bye")));
}

// The pattern expects a UTC timestamp ending in Z, the level padded to five characters (two spaces
// after INFO) and the target vantle_mixer.
TEST(Logging, LineLayoutAndDefaultLevel) {
  TempDir home;
  auto result = run_without_jack(mixer_options(home.path(), {"--no-config"}));
  const std::regex layout(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  vantle_mixer\] --no-config: .*$)");
  bool found = false;
  // Accumulates over all lines; once one line matches, the || skips the remaining regex checks.
  for (const auto& line : lines_of(result.err)) found = found || std::regex_match(line, layout);
  EXPECT_TRUE(found) << result.err;
  // JACK's own chatter stays at debug level.
  EXPECT_THAT(result.err, Not(HasSubstr("DEBUG")));
}

// A VANTLE_LOG value and what the run must show under it: the --no-config line, the configuration
// line, and an optional warning.
struct FilterCase {
  const char* name;
  const char* filter;
  bool shows_no_config_line;
  bool shows_config_line;
  const char* warning;  // expected on stderr, or nullptr
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, SelectsLines) {
  TempDir home;
  auto options = mixer_options(home.path(), {"--no-config"});
  options.env["VANTLE_LOG"] = GetParam().filter;
  auto result = run_without_jack(std::move(options));
  EXPECT_EQ(result.err.find("--no-config: starting") != std::string::npos, GetParam().shows_no_config_line);
  EXPECT_EQ(!config_line(result).empty(), GetParam().shows_config_line);
  if (GetParam().warning != nullptr) {
    EXPECT_THAT(result.err, HasSubstr(GetParam().warning));
  }
  // Every filter, even "warn", must still let the fatal bootstrap error reach stderr.
  EXPECT_THAT(result.err, HasSubstr("Error: bootstrapping JACK client"));
}

// "info/^config \\(" keeps only info messages matching the pattern, so the configuration line
// shows but the --no-config line does not; a bad directive or pattern is dropped with a warning,
// and the rest of the value still applies ("warn" hides both lines, "info" shows both).
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(
        FilterCase{"warn_hides_info", "warn", false, false, nullptr},
        FilterCase{"target_level", "error,vantle_mixer=info", true, true, nullptr},
        FilterCase{"more_specific_target_wins", "vantle_mixer=info,vantle_mixer::config=off", true, true, nullptr},
        FilterCase{"pattern", "info/^config \\(", false, true, nullptr},
        FilterCase{"bad_directive_is_skipped", "vantle_mixer=loud,warn", false, false,
                   "warning: invalid logging directive 'vantle_mixer=loud', ignoring it"},
        FilterCase{"bad_pattern_is_skipped", "info/(", true, true, "warning: invalid log pattern '(', ignoring it"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantle::test
