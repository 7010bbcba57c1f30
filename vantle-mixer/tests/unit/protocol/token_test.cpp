/*
 * Tests the control secret. ControlToken compares a candidate against the whole secret.
 * read_token_file takes the secret from the first line of a file and reports each failure as an
 * Error whose outermost context names the file.
 */
#include "protocol/token.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vantle::protocol {
namespace {

using ::testing::HasSubstr;

TEST(ControlToken, MatchesOnlyTheWholeSecret) {
  const ControlToken token("abc\"def");
  struct Case {
    std::string candidate;
    bool matches;
  };
  // The candidates differ by case, by one byte short or long, by repetition, and by a trailing NUL
  // inside an 8-byte string, so matching must use the full length rather than stop at a
  // terminator.
  for (const auto& c : {Case{"abc\"def", true}, Case{"abc\"deF", false}, Case{"Abc\"def", false},
                        Case{"abc\"de", false}, Case{"abc\"defa", false}, Case{"abc\"defabc\"def", false},
                        Case{"", false}, Case{std::string("abc\"def\0", 8), false}}) {
    EXPECT_EQ(token.matches(c.candidate), c.matches) << c.candidate;
  }
  // An empty secret is refused at construction, so no token can exist that would match the empty
  // candidate.
  EXPECT_THROW(ControlToken(""), Error);
}

TEST(ControlTokenFile, TheFirstLineIsTheSecret) {
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& content) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  EXPECT_EQ(read_token_file(file("plain", "secret")), "secret");
  EXPECT_EQ(read_token_file(file("lf", "secret\nsecond line\n")), "secret");
  EXPECT_EQ(read_token_file(file("crlf", "secret\r\n")), "secret");
  // Only the line ending is stripped; leading, inner and trailing spaces stay part of the secret.
  EXPECT_EQ(read_token_file(file("spaces", " se cret \n")), " se cret ");

  struct Bad {
    std::filesystem::path path;
    const char* cause;
  };
  // Each failure is checked on two levels: the outermost message names the path, and the
  // underlying cause, such as the system message for a missing file or a directory, appears
  // somewhere in the joined chain.
  for (const auto& c : {Bad{dir.path() / "missing", "No such file or directory"},
                        Bad{file("empty", ""), "first line is empty"}, Bad{file("blank", "\nsecret\n"), "first line is empty"},
                        Bad{file("cr", "\r\n"), "first line is empty"},
                        Bad{file("binary", "sec\xffret\n"), "UTF-8"}, Bad{dir.path(), "not a regular file"}}) {
    try {
      read_token_file(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.outermost(), "reading control token file " + c.path.string());
      EXPECT_THAT(e.joined(), HasSubstr(c.cause));
    }
  }
}

}  // namespace
}  // namespace vantle::protocol
