// What reaches the log from the network: control characters escaped, and warnings
// kept to about a line a second per kind with a count of the ones held back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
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

}  // namespace
}  // namespace vantle::log
