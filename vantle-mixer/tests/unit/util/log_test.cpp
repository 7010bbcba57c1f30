// What reaches the log from the network: control characters escaped, and warnings
// kept to about a line a second per kind with a count of the ones held back; the
// syslog priority in front of each line when standard error is the journal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/log_limit.hpp"

namespace vantle::log {
namespace {

using namespace std::chrono_literals;

TEST(EscapeControls, LeavesTextAloneAndEscapesWhatCouldForgeALine) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"booth \xC3\xA9 \xE2\x86\x92 main", "booth \xC3\xA9 \xE2\x86\x92 main"},  // UTF-8 passes
      {"a\\nb", "a\\nb"},                                                      // a backslash is text
      {"evil\n[2026-12-12T00:00:00Z INFO  vantle_mixer] forged", "evil\\n[2026-12-12T00:00:00Z INFO  vantle_mixer] forged"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next line\xC2\x85", "next line\\u0085"},
      {"\xC2\xA0no-break space stays", "\xC2\xA0no-break space stays"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
      {"cut \xC2", "cut \xC2"},  // a lone lead byte at the end is left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

TEST(WarnLimited, WritesALineASecondWithTheCountHeldBack) {
  auto& logger = get("vantle_mixer::log_test");
  auto& lines = test::LogCapture::of("vantle_mixer::log_test");
  lines.clear();
  LineLimit limit;
  const auto t0 = LineLimit::Clock::now();
  for (int i = 0; i < 1000; ++i) warn_limited(logger, limit, t0 + i * 1ms, "bad datagram {}", i);
  warn_limited(logger, limit, t0 + 1000ms, "bad datagram {}", 1000);
  warn_limited(logger, limit, t0 + 2500ms, "bad datagram {}", 1001);
  EXPECT_THAT(lines.lines(), ::testing::ElementsAre(::testing::HasSubstr("bad datagram 0"),
                                                    ::testing::HasSubstr("bad datagram 1000 (999 more since the last report)"),
                                                    ::testing::EndsWith("bad datagram 1001")));
}

TEST(BurstLimit, WritesTheFirstAtOnceThenACountASecondAndLosesNone) {
  using Line = BurstLimit::Line;
  const auto t0 = BurstLimit::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t events;
    std::optional<Line> line;
  };
  const std::vector<Step> steps = {
      {0ms, 0, std::nullopt},            // nothing yet
      {200ms, 1, Line{true, 1}},         // the first, at once
      {400ms, 5, std::nullopt},          // held: a line went out less than a second ago
      {1000ms, 3, std::nullopt},
      {1200ms, 0, Line{false, 8}},       // a second after the first: the count, with no new event
      {1400ms, 0, std::nullopt},         // nothing held, nothing to say
      {1600ms, 4, std::nullopt},         // a flood goes on...
      {2200ms, 2, Line{false, 6}},       // ...a line a second
      {2400ms, 1, std::nullopt},
      {3400ms, 0, Line{false, 1}},       // the tail of the flood, reported though quiet now
      {6000ms, 3, Line{true, 1}},        // quiet for more than a second: a new first line
      {6200ms, 0, std::nullopt},
      {7000ms, 0, Line{false, 2}},       // the rest of that batch
  };
  BurstLimit limit;
  for (const auto& step : steps) {
    EXPECT_EQ(limit.note(step.events, t0 + step.at), step.line) << "at " << step.at.count() << " ms";
  }
}

TEST(BurstLimit, DrainGivesWhatIsHeldAtOnce) {
  using Line = BurstLimit::Line;
  const auto t0 = BurstLimit::Clock::time_point{} + 1h;
  {
    BurstLimit limit;
    ASSERT_EQ(limit.note(4, t0), (Line{true, 1}));
    EXPECT_EQ(limit.drain(2, t0 + 10ms), (Line{false, 5}));  // within the second: held and new together
    EXPECT_EQ(limit.drain(0, t0 + 20ms), std::nullopt);
  }
  {
    BurstLimit limit;
    EXPECT_EQ(limit.drain(1, t0), (Line{true, 1}));  // a lone event never reported yet
  }
  {
    BurstLimit limit;
    EXPECT_EQ(limit.drain(0, t0), std::nullopt);
  }
}

// The lines this process's logger writes for one message per level, with standard
// error sent to a file of the test's own and JOURNAL_STREAM set to what
// `journal_stream` makes of that file (unset for nullopt). The environment, standard
// error and the logger are put back afterwards.
std::vector<std::string> lines_at_every_level(
    const std::function<std::optional<std::string>(const struct stat&)>& journal_stream) {
  test::TempDir dir("vantle-journal");
  const auto path = dir.path() / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) throw std::runtime_error("cannot create " + path.string());
  struct stat st {};
  ::fstat(file, &st);

  const std::map<std::string, std::optional<std::string>> env = {
      {kJournalVariable, journal_stream(st)},
      {kFilterVariable, "trace,nonsense=loud"},  // every level, and a warning of the set-up itself
      {kStyleVariable, "never"},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  std::fflush(stderr);
  const int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  init_from_environment();

  auto& logger = get("vantle_mixer::journal_test");
  logger.trace("at trace");
  logger.debug("at debug");
  logger.info("at info");
  logger.warn("at warn");
  logger.error("at error");
  logger.critical("at critical");

  flush();
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(file);
  for (const auto& [name, value] : saved) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  init_from_environment();
  if (!saved[kFilterVariable]) ::unsetenv(kFilterVariable);

  std::ifstream in(path);
  return test::lines_of(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::string device_inode(const struct stat& st, int device_offset = 0, int inode_offset = 0) {
  return std::to_string(st.st_dev + device_offset) + ":" + std::to_string(st.st_ino + inode_offset);
}

// The line as it is written anywhere but the journal, after `prefix`.
std::string line_pattern(const std::string& prefix, const std::string& level, const std::string& message) {
  return prefix + R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )" + level + R"( vantle_mixer::journal_test\] )" + message;
}

void expect_lines(const std::vector<std::string>& lines, bool journal) {
  struct Expected {
    const char* priority;
    const char* level;
    const char* message;
  };
  const std::vector<Expected> expected = {
      {"<7>", "TRACE", "at trace"}, {"<7>", "DEBUG", "at debug"}, {"<6>", "INFO ", "at info"},
      {"<4>", "WARN ", "at warn"},  {"<3>", "ERROR", "at error"}, {"<3>", "ERROR", "at critical"},
  };
  ASSERT_EQ(lines.size(), expected.size() + 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], std::string(journal ? "<4>" : "") + "warning: invalid logging directive 'nonsense=loud', ignoring it");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(line_pattern(journal ? e.priority : "", e.level, e.message))))
        << lines[i + 1];
  }
}

TEST(JournalPriority, EveryLineStartsWithItsPriorityWhenStderrIsTheNamedStream) {
  expect_lines(lines_at_every_level([](const struct stat& st) { return device_inode(st); }), true);
}

TEST(JournalPriority, AnyOtherStreamOrAMalformedNameKeepsTheLinesAsTheyAre) {
  using Stream = std::function<std::optional<std::string>(const struct stat&)>;
  auto text = [](std::string value) { return Stream([value](const struct stat&) { return value; }); };
  auto around = [](std::function<std::string(const std::string&)> wrap) {
    return Stream([wrap](const struct stat& st) { return wrap(device_inode(st)); });
  };
  const std::vector<std::pair<std::string, Stream>> cases = {
      {"unset", [](const struct stat&) { return std::nullopt; }},
      {"another inode", [](const struct stat& st) { return device_inode(st, 0, 1); }},
      {"another device", [](const struct stat& st) { return device_inode(st, 1, 0); }},
      {"empty", text("")},
      {"no colon", around([](const std::string& s) { return s.substr(0, s.find(':')); })},
      {"no inode", around([](const std::string& s) { return s.substr(0, s.find(':') + 1); })},
      {"no device", around([](const std::string& s) { return s.substr(s.find(':')); })},
      {"trailing text", around([](const std::string& s) { return s + ":0"; })},
      {"trailing line feed", around([](const std::string& s) { return s + "\n"; })},
      {"leading space", around([](const std::string& s) { return " " + s; })},
      {"leading plus", around([](const std::string& s) { return "+" + s; })},
      {"hexadecimal", [](const struct stat& st) { return fmt::format("{:#x}:{:#x}", st.st_dev, st.st_ino); }},
      {"too large", around([](const std::string& s) { return "184467440737095516160" + s.substr(s.find(':')); })},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    expect_lines(lines_at_every_level(stream), false);
  }
}

}  // namespace
}  // namespace vantle::log
