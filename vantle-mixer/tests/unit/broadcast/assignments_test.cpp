/*
 * Unit tests for the two persisted stores, RelayAssignments and SessionDelays. A typed fixture
 * runs the rules the two share: load over stale content, missing or unreadable files, whole-file
 * rejection, ignored members, and failing save steps. Each rule goes through Traits, which
 * supplies per-store names, texts and a way to fill and probe entries. Log lines are checked by
 * capturing stderr around a call with logged. Later tests pin the exact written text, the feed
 * values, and session delays' sample rounding, clamping, name cap and behaviour while streaming
 * through apply.
 */
#include "broadcast/assignments.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/status_text.hpp"
#include "support/temp_dir.hpp"

namespace vantle::broadcast {
namespace {

namespace fs = std::filesystem;

// The file is truncated, so each case replaces the previous content. A failing ASSERT here returns
// only from this helper, not from the calling test.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `body` wrote to the log.
template <class Body>
std::string logged(Body&& body) {
  // Everything the store logs during `body` goes to stderr and is returned instead of printed.
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// --- behaviour both files share ----------------------------------------------------

// The two stores differ in what they hold and in their texts; the rules for reading
// and writing their files are the same.
template <class Store>
struct Traits;

template <>
struct Traits<RelayAssignments> {
  // kMember is the top-level JSON member holding the map. kSteps are the prefixes of save error
  // texts in save order, indexed by the failure tests below. kWarnTail is how a load warning line
  // must end.
  static constexpr const char* kMember = "assignments";
  static constexpr const char* kSteps[] = {"create assignments dir", "serialize assignments",
                                           "create tmp assignments file", "write tmp assignments file",
                                           "rename tmp \u2192 assignments file"};
  // A relay assignments warning states it starts empty; a session delays warning ends right after
  // its cause.
  static constexpr const char* kWarnTail = " \u2014 starting with empty assignments\n";
  static std::string loaded_line(std::size_t n, const fs::path& path) {
    return "INFO  vantle_mixer::broadcast] loaded " + std::to_string(n) + " relay assignment(s) from " +
           path.string() + "\n";
  }
  static RelayAssignments make(const fs::path& path) { return RelayAssignments(path); }
  // fill and holds use the same feed, so holds is true exactly for names fill wrote; entry is the
  // same value as file text.
  static void fill(RelayAssignments& store, const std::string& name) { store.put(name, handoff::Feed::kCue); }
  static bool holds(const RelayAssignments& store, const std::string& name) {
    return store.find(name) == handoff::Feed::kCue;
  }
  static std::string entry(const std::string& name) { return "\"" + name + "\": \"cue\""; }
};

template <>
struct Traits<SessionDelays> {
  static constexpr const char* kMember = "delays";
  static constexpr const char* kSteps[] = {"create session-delays dir", "serialize session delays",
                                           "create tmp session-delays file", "write tmp session-delays file",
                                           "rename tmp \u2192 session-delays file"};
  static constexpr const char* kWarnTail = "\n";
  static std::string loaded_line(std::size_t n, const fs::path& path) {
    return "INFO  vantle_mixer::broadcast] loaded " + std::to_string(n) + " session delay(s) from " +
           path.string() + "\n";
  }
  // SessionDelays needs a sample rate; 48000 is used throughout.
  static SessionDelays make(const fs::path& path) { return SessionDelays(path, 48000); }
  // 20 ms at 48 kHz is exactly 960 samples, so the stored delay reads back as exactly 20.0f and
  // holds can compare with ==.
  static void fill(SessionDelays& store, const std::string& name) { store.set(name, 20.0f); }
  static bool holds(const SessionDelays& store, const std::string& name) { return store.delay_ms(name) == 20.0f; }
  static std::string entry(const std::string& name) { return "\"" + name + "\": 20"; }
};

template <class Store>
class StateFile : public testing::Test {
 protected:
  using T = Traits<Store>;
  // Each test instance gets its own temporary directory.
  test::TempDir dir_{"vantle-assignments"};
  fs::path path_ = dir_.path() / "state.json";

  // Loads `path` into a store that held a stale name before, so a load that keeps old
  // entries or half a file shows.
  std::pair<Store, std::string> load_over_stale(const fs::path& path) {
    Store store = T::make(path);
    // The stale entry is present before load, so a load that merges instead of replacing shows up
    // as an extra or surviving name.
    T::fill(store, "stale");
    std::string log = logged([&] { store.load(); });
    return {std::move(store), std::move(log)};
  }
};

using Stores = testing::Types<RelayAssignments, SessionDelays>;
// Each TYPED_TEST below runs once for each store type.
TYPED_TEST_SUITE(StateFile, Stores);

TYPED_TEST(StateFile, OddNamesSurviveASaveAndLoadIntoMissingDirectories) {
  using T = typename TestFixture::T;
  // Neither directory exists yet; save must create them.
  const fs::path path = this->dir_.path() / "not" / "yet" / "there.json";
  // Covers an empty name, characters JSON must escape, control characters, multi-byte UTF-8, and
  // text that mimics the file itself. All are valid UTF-8, so all must round-trip.
  const std::vector<std::string> names = {"studio-a",
                                          "",
                                          "quote \" and back\\slash",
                                          "tab\tnew\nline\x01",
                                          "\xc3\xbcn\xc3\xaf \xf0\x9f\x8e\xa7",
                                          "{\"assignments\": {}}"};
  TypeParam saved = T::make(path);
  for (const auto& name : names) T::fill(saved, name);
  // An empty text_of means save succeeded.
  ASSERT_EQ(test::text_of(saved.save()), "");
  // The temporary file must be renamed into place, not left beside the target.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  TypeParam loaded = T::make(path);
  const std::string log = logged([&] { loaded.load(); });
  // The load's info line, with the count and path, must be the last thing logged.
  EXPECT_TRUE(ends_with(log, T::loaded_line(names.size(), path))) << log;
  EXPECT_EQ(loaded.size(), names.size());
  for (const auto& name : names) EXPECT_TRUE(T::holds(loaded, name)) << name;
}

TYPED_TEST(StateFile, MissingFileStartsEmptyWithoutALogLine) {
  using T = typename TestFixture::T;
  // Both a missing file and a missing directory count as nothing saved yet.
  for (const fs::path& path : {this->path_, this->dir_.path() / "no-dir" / "state.json"}) {
    auto [store, log] = this->load_over_stale(path);
    // A missing file is normal, so it must log nothing at all.
    EXPECT_EQ(log, "") << path;
    EXPECT_EQ(store.size(), 0u) << path;
    EXPECT_FALSE(T::holds(store, "stale"));
  }
}

TYPED_TEST(StateFile, UnreadableFileStartsEmptyWithAWarning) {
  using T = typename TestFixture::T;
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> make;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"a directory",
       [](const fs::path& dir) {
         // A directory at the file's path.
         fs::create_directory(dir / "state.json");
         return dir / "state.json";
       },
       "not a regular file"},
      // Opening a FIFO for reading would wait for a writer forever.
      {"a FIFO",
       [](const fs::path& dir) {
         // mkfifo returns 0 on success; a failure here would leave no FIFO to test.
         EXPECT_EQ(::mkfifo((dir / "state.json").c_str(), 0600), 0);
         return dir / "state.json";
       },
       "not a regular file"},
      {"bytes that are not UTF-8",
       [](const fs::path& dir) {
         // A lone 0xff byte never occurs in UTF-8, so the file fails before any JSON value is
         // judged.
         write_file(dir / "state.json", std::string("{\"") + T::kMember + "\": {\"\xff\": 1}}");
         return dir / "state.json";
       },
       "stream did not contain valid UTF-8"},
      {"a file far larger than any state file",
       [](const fs::path& dir) {
         write_file(dir / "state.json", "{}");
         // resize_file pads with zeros to 17 << 20 = 17825792 bytes, the figure the expected cause
         // quotes; the size must be refused before the content is parsed.
         fs::resize_file(dir / "state.json", 17u << 20);
         return dir / "state.json";
       },
       "too large: 17825792 bytes"},
      {"a path below a regular file",
       [](const fs::path& dir) {
         write_file(dir / "plain", "x");
         // A path through a regular file fails with ENOTDIR, errno 20.
         return dir / "plain" / "state.json";
       },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case keeps one case's leftover directory, FIFO or file from affecting
    // the next.
    test::TempDir dir{"vantle-assignments"};
    const fs::path path = c.make(dir.path());
    auto [store, log] = this->load_over_stale(path);
    // find rather than equality, because the warning may carry more text after the cause.
    EXPECT_NE(log.find("WARN  vantle_mixer::broadcast] read " + path.string() + ": " + c.cause), std::string::npos)
        << log;
    EXPECT_TRUE(ends_with(log, T::kWarnTail)) << log;
    // Any read failure leaves the store empty, dropping the stale entry as well.
    EXPECT_EQ(store.size(), 0u);
  }
}

TYPED_TEST(StateFile, InvalidFileIsRejectedWhole) {
  using T = typename TestFixture::T;
  const std::string m = T::kMember;
  const std::string a = T::entry("a");
  struct Case {
    const char* what;
    std::string text;
    std::string cause;
  };
  // a.substr(0, 3) is just the quoted name "a", so that member becomes an array holding one
  // string. The 70 brackets nest past the 64-level limit inside a member the stores otherwise
  // ignore, so depth is checked everywhere. Each case contains a valid entry, so a partial load
  // would leave size 1.
  const std::vector<Case> cases = {
      {"a name given twice", "{\"" + m + "\": {" + a + ", " + a + "}}", "duplicate field `a`"},
      {"the member given twice", "{\"" + m + "\": {" + a + "}, \"" + m + "\": {" + a + "}}",
       "duplicate field `" + m + "`"},
      {"no member", "{\"other\": {" + a + "}}", "missing field `" + m + "`"},
      {"a top level that is not an object", "[{\"" + m + "\": {" + a + "}}]", "missing field `" + m + "`"},
      {"a member that is not an object", "{\"" + m + "\": [" + a.substr(0, 3) + "]}",
       "invalid type for `" + m + "`: expected an object, got an array"},
      {"a null member", "{\"" + m + "\": null}", "invalid type for `" + m + "`: expected an object, got null"},
      {"runaway nesting", "{\"x\": " + std::string(70, '[') + std::string(70, ']') + ", \"" + m + "\": {" + a + "}}",
       "nesting deeper than 64 levels"},
      {"text cut short", "{\"" + m + "\": {" + a + ", ", "syntax error"},
      {"text after the value", "{\"" + m + "\": {" + a + "}} {}", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases reuse path_; write_file truncates, so no case's text reaches the next.
    write_file(this->path_, c.text);
    auto [store, log] = this->load_over_stale(this->path_);
    EXPECT_NE(log.find("WARN  vantle_mixer::broadcast] parse " + this->path_.string() + ": "), std::string::npos)
        << log;
    // The cause is searched for separately because it follows the parse prefix with possibly more
    // detail.
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_TRUE(ends_with(log, T::kWarnTail)) << log;
    // Rejection is all or nothing: neither the valid entry nor the stale one survives.
    EXPECT_EQ(store.size(), 0u);
  }
}

TYPED_TEST(StateFile, OtherMembersAreIgnored) {
  using T = typename TestFixture::T;
  // Unknown members are skipped whatever their type, even a "notes" array holding an object keyed
  // "a".
  write_file(this->path_, std::string("{\"version\": 2, \"") + T::kMember + "\": {" + T::entry("a") +
                              "}, \"notes\": [{\"a\": 1}]}");
  auto [store, log] = this->load_over_stale(this->path_);
  EXPECT_TRUE(ends_with(log, T::loaded_line(1, this->path_))) << log;
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(T::holds(store, "a"));
}

TYPED_TEST(StateFile, FailedSaveNamesItsStepAndTheNextSaveWritesEverything) {
  using T = typename TestFixture::T;
  struct Case {
    const char* what;
    fs::path path;
    std::function<void()> block, unblock;
    const char* step;
  };
  const fs::path& dir = this->dir_.path();
  // "plain" will be a regular file, so creating plain/sub fails.
  const fs::path blocked_dir = dir / "plain" / "sub" / "state.json";
  const fs::path target = dir / "state.json";
  const fs::path tmp = dir / "state.json.tmp";
  // Each case blocks one step and expects its kSteps prefix: 0 directory creation, 2 creating the
  // temporary file where a directory sits, 3 writing into a symlink to /dev/full (opening
  // succeeds, writing fails with no space), 4 renaming onto a directory. Step 1 is covered by the
  // non-UTF-8 name test.
  const std::vector<Case> cases = {
      {"a regular file where a directory must be", blocked_dir, [&] { write_file(dir / "plain", "x"); },
       [&] { fs::remove(dir / "plain"); }, T::kSteps[0]},
      {"a directory in place of the temporary file", target, [&] { fs::create_directory(tmp); },
       [&] { fs::remove(tmp); }, T::kSteps[2]},
      {"a temporary file that cannot take the bytes", target, [&] { fs::create_symlink("/dev/full", tmp); },
       [&] { fs::remove(tmp); }, T::kSteps[3]},
      {"a directory in place of the file", target,
       [&] {
         // An earlier case's successful save left a file at target; it must be removed before the
         // directory can take its place.
         fs::remove(target);
         fs::create_directory(target);
       },
       [&] { fs::remove(target); }, T::kSteps[4]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TypeParam store = T::make(c.path);
    T::fill(store, "a");
    // The obstacle appears only after the entry is in memory, so save, not the store's
    // construction, meets it.
    c.block();
    const std::string failed = test::text_of(store.save());
    // rfind at position 0 is a prefix test: the failure text must start with the step name and ":
    // ".
    EXPECT_EQ(failed.rfind(std::string(c.step) + ": ", 0), 0u) << failed;
    // A failed save leaves the in-memory entries untouched.
    EXPECT_TRUE(T::holds(store, "a"));

    c.unblock();
    T::fill(store, "b");
    // With the obstacle gone, the next save must write everything, including "a" from before the
    // failure, not only the change since.
    ASSERT_EQ(test::text_of(store.save()), "");
    TypeParam reloaded = T::make(c.path);
    // logged keeps the load's info line out of the test output.
    logged([&] { reloaded.load(); });
    EXPECT_TRUE(T::holds(reloaded, "a"));
    EXPECT_TRUE(T::holds(reloaded, "b"));
  }
}

TYPED_TEST(StateFile, NameThatIsNotUtf8FailsToSerializeAndLeavesTheFile) {
  using T = typename TestFixture::T;
  TypeParam store = T::make(this->path_);
  T::fill(store, "a");
  ASSERT_EQ(test::text_of(store.save()), "");
  const std::string before = read_file(this->path_);
  // The invalid byte makes serialisation fail, which happens before any file is created or
  // renamed.
  T::fill(store, "bad \xff name");
  const std::string failed = test::text_of(store.save());
  EXPECT_EQ(failed.rfind(std::string(T::kSteps[1]) + ": ", 0), 0u) << failed;
  // The file from the earlier successful save must be byte-for-byte unchanged.
  EXPECT_EQ(read_file(this->path_), before);
}

// --- written text ------------------------------------------------------------------

TEST(StateFileText, OneEntryAndAnEmptyMap) {
  test::TempDir dir{"vantle-assignments"};
  const fs::path path = dir.path() / "state.json";
  struct Case {
    const char* what;
    std::function<std::string()> save;
    const char* text;
  };
  // The written text is pretty-printed with two-space indents and no trailing newline; an empty
  // map still prints its member.
  const std::vector<Case> cases = {
      {"no assignment", [&] { return test::text_of(RelayAssignments(path).save()); }, "{\n  \"assignments\": {}\n}"},
      {"one assignment",
       [&] {
         RelayAssignments a(path);
         a.put("studio-a", handoff::Feed::kMonitor);
         return test::text_of(a.save());
       },
       "{\n  \"assignments\": {\n    \"studio-a\": \"monitor\"\n  }\n}"},
      {"no delay", [&] { return test::text_of(SessionDelays(path, 48000).save()); }, "{\n  \"delays\": {}\n}"},
      // 10.01 ms is 480.48 samples at 48 kHz; the line holds 480, and that is what is kept.
      {"one delay",
       [&] {
         SessionDelays d(path, 48000);
         d.set("studio-a", 10.01f);
         return test::text_of(d.save());
       },
       "{\n  \"delays\": {\n    \"studio-a\": 10.0\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.save(), "");
    EXPECT_EQ(read_file(path), c.text);
  }
}

// --- assignments -------------------------------------------------------------------

TEST(RelayAssignments, PutReportsThePreviousFeed) {
  // This path is never read or written, because the test neither loads nor saves.
  RelayAssignments a("unused.json");
  // put returns the previous feed, or nothing for a new name.
  EXPECT_EQ(a.put("r", handoff::Feed::kCue), std::nullopt);
  EXPECT_EQ(a.put("r", handoff::Feed::kOff), handoff::Feed::kCue);
  EXPECT_EQ(a.find("r"), handoff::Feed::kOff);
  EXPECT_EQ(a.find("other"), std::nullopt);
}

TEST(RelayAssignments, EveryFeedLoadsAndAnyOtherValueRejectsTheFile) {
  test::TempDir dir{"vantle-assignments"};
  const fs::path path = dir.path() / "relay-assignments.json";
  // The four feeds are spelled main, monitor, cue and off in the file.
  write_file(path, R"({"assignments": {"m": "main", "n": "monitor", "c": "cue", "o": "off"}})");
  RelayAssignments good(path);
  logged([&] { good.load(); });
  EXPECT_EQ(good.find("m"), handoff::Feed::kMain);
  EXPECT_EQ(good.find("n"), handoff::Feed::kMonitor);
  EXPECT_EQ(good.find("c"), handoff::Feed::kCue);
  EXPECT_EQ(good.find("o"), handoff::Feed::kOff);

  struct Case {
    const char* value;
    const char* cause;
  };
  // Spellings must match exactly, case included; non-string values fail on type instead of value.
  const std::vector<Case> cases = {
      {"\"bass\"", "invalid value for `b`: \"bass\" is not a feed"},
      {"\"Main\"", "invalid value for `b`: \"Main\" is not a feed"},
      {"\"\"", "invalid value for `b`: \"\" is not a feed"},
      {"0", "invalid type for `b`: expected a string, got 0"},
      {"null", "invalid type for `b`: expected a string, got null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    write_file(path, std::string(R"({"assignments": {"a": "cue", "b": )") + c.value + "}}");
    RelayAssignments a(path);
    const std::string log = logged([&] { a.load(); });
    EXPECT_NE(log.find("parse " + path.string() + ": " + c.cause), std::string::npos) << log;
    // One bad value rejects the whole file, so the valid "a" entry is dropped too.
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.find("a"), std::nullopt);
  }
}

// --- session delays ----------------------------------------------------------------

constexpr std::size_t kBlock = 256;

// Feeds frames t = first .. first + frames - 1 as a ramp (left t, right -t) through
// the name's line in blocks and returns the left and right outputs.
struct Streamed {
  std::vector<float> left, right;
  // applied is true only when every apply call reported it changed the block.
  bool applied = true;
};
Streamed stream_ramp(SessionDelays& delays, const std::string& name, std::size_t first, std::size_t frames) {
  Streamed out;
  // The buffers are reused; in a short last block only the first n entries are filled and copied
  // out.
  std::vector<float> l(kBlock), r(kBlock);
  for (std::size_t done = 0; done < frames; done += kBlock) {
    // The last block may be partial: 300 frames go through as 256 and then 44.
    const std::size_t n = std::min(kBlock, frames - done);
    for (std::size_t i = 0; i < n; ++i) {
      l[i] = static_cast<float>(first + done + i);
      r[i] = -l[i];
    }
    // apply sits on the left of &&, so it runs for every block even after an earlier block
    // returned false.
    out.applied = delays.apply(name, l.data(), r.data(), n) && out.applied;
    out.left.insert(out.left.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
    out.right.insert(out.right.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

TEST(SessionDelays, DelayInSamplesByRateAndMilliseconds) {
  struct Case {
    std::uint32_t rate;
    float ms;
    std::size_t samples;
  };
  // Samples are ms * rate / 1000 rounded to nearest: 10.01 ms at 48 kHz is 480.48, giving 480. A
  // delay past the line is clamped to its length minus one, 32768 - 1 at 48 kHz and 65536 - 1 at
  // 96 kHz.
  const std::vector<Case> cases = {
      {48000, 500.0f, 24000},   {96000, 500.0f, 48000},  {44100, 10.0f, 441},
      {48000, 10.01f, 480},
      {48000, 0.03125f, 2},     {8000, 0.0625f, 1},  // 1.5 and 0.5 samples: halves round up
      {48000, 1000.0f, 32767},  {96000, 1000.0f, 65535},  // the longest a 500 ms line holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.ms) + " ms");
    SessionDelays delays("unused.json", c.rate);
    // set accepts the name even when the value is clamped.
    ASSERT_TRUE(delays.set("r", c.ms));
    // delay_ms reports the rounded sample count back in ms: 480 samples at 48 kHz read as 10.0 ms.
    EXPECT_FLOAT_EQ(*delays.delay_ms("r"), static_cast<float>(c.samples * 1000.0 / c.rate));

    // An impulse at frame 0 comes out exactly `samples` frames later, on both sides.
    std::vector<float> l(c.samples + kBlock, 0.0f), r(c.samples + kBlock, 0.0f);
    // Different values on the two sides expose a swap or a shared buffer.
    l[0] = 1.0f;
    r[0] = -0.5f;
    // The buffer is samples + kBlock long, so the impulse reaches the output within it while the
    // line still carries it across block boundaries.
    for (std::size_t at = 0; at < l.size(); at += kBlock) {
      ASSERT_TRUE(delays.apply("r", l.data() + at, r.data() + at, std::min(kBlock, l.size() - at)));
    }
    std::vector<float> expected_l(l.size(), 0.0f), expected_r(r.size(), 0.0f);
    expected_l[c.samples] = 1.0f;
    expected_r[c.samples] = -0.5f;
    EXPECT_EQ(l, expected_l);
    EXPECT_EQ(r, expected_r);
  }
}

TEST(SessionDelays, NoDelayLeavesTheBlockAlone) {
  SessionDelays delays("unused.json", 48000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each value yields no delay: 0.01 ms is 0.48 samples and rounds to 0; negatives, NaN and -inf
  // become 0.
  for (float ms : {0.0f, 0.01f, -5.0f, nan, -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(delays.set("r", ms));
    // The name is kept with a zero delay rather than removed.
    EXPECT_EQ(delays.delay_ms("r"), 0.0f);
    const Streamed out = stream_ramp(delays, "r", 1, 300);
    // With no delay, apply returns false and the ramp comes out unchanged, from 1 to 300.
    EXPECT_FALSE(out.applied);
    EXPECT_EQ(out.left.front(), 1.0f);
    EXPECT_EQ(out.left.back(), 300.0f);
  }
  std::vector<float> l(4, 1.0f), r(4, 1.0f);
  // An unknown name is not created by apply; it reports false and has no delay.
  EXPECT_FALSE(delays.apply("unknown", l.data(), r.data(), l.size()));
  EXPECT_EQ(delays.delay_ms("unknown"), std::nullopt);
}

// A line keeps its content when the delay changes: raising it replays the audio it
// already played, lowering it jumps ahead.
TEST(SessionDelays, ChangingTheDelayWhileStreamingKeepsTheLine) {
  struct Case {
    float from_ms, to_ms;
  };
  for (const auto& c : {Case{50.0f, 100.0f}, Case{100.0f, 50.0f}}) {
    SCOPED_TRACE(std::to_string(c.from_ms) + " -> " + std::to_string(c.to_ms) + " ms");
    SessionDelays delays("unused.json", 48000);
    // 50 ms at 48 kHz is 2400 samples, 100 ms is 4800.
    const std::size_t from = static_cast<std::size_t>(c.from_ms * 48);
    const std::size_t to = static_cast<std::size_t>(c.to_ms * 48);
    // The change happens at frame 10240, exactly on a block boundary.
    const std::size_t change = 40 * kBlock;
    ASSERT_TRUE(delays.set("r", c.from_ms));
    Streamed out = stream_ramp(delays, "r", 0, change);
    ASSERT_TRUE(delays.set("r", c.to_ms));
    const Streamed after = stream_ramp(delays, "r", change, 40 * kBlock);
    ASSERT_TRUE(out.applied && after.applied);
    out.left.insert(out.left.end(), after.left.begin(), after.left.end());
    out.right.insert(out.right.end(), after.right.begin(), after.right.end());

    std::size_t wrong = 0;
    for (std::size_t t = 0; t < out.left.size(); ++t) {
      const std::size_t delay = t < change ? from : to;
      // The ramp's value equals its frame index, so output frame t should hold t - delay, and zero
      // while the line is still filling.
      const float expected = t >= delay ? static_cast<float>(t - delay) : 0.0f;
      if (out.left[t] != expected || out.right[t] != -expected) {
        // Only the first mismatch is reported in full; the count is checked after the loop.
        if (wrong++ == 0) ADD_FAILURE() << "frame " << t << ": " << out.left[t] << ", expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0u);
    // 50 ms of audio heard twice, or never.
    EXPECT_EQ(out.left[change] - out.left[change - 1], 1.0f - static_cast<float>(to) + static_cast<float>(from));
  }
}

TEST(SessionDelays, SavedAtOneRateAndLoadedAtAnotherKeepsEachDelayWithinASample) {
  test::TempDir dir{"vantle-assignments"};
  const fs::path path = dir.path() / "session-delays.json";
  // Most of these fall between whole samples at one or more of the rates used.
  const std::vector<float> delays_ms = {0.5f, 1.0f, 10.01f, 33.3f, 123.456f, 250.0f, 499.99f};
  struct Case {
    std::uint32_t saved_at, loaded_at;
  };
  // The file stores milliseconds, so each load re-rounds at the new rate. The tolerance is one
  // sample at the loading rate, with a tiny margin for float rounding.
  for (const auto& c : {Case{48000, 44100}, Case{44100, 96000}, Case{96000, 48000}}) {
    SCOPED_TRACE(std::to_string(c.saved_at) + " -> " + std::to_string(c.loaded_at));
    SessionDelays saved(path, c.saved_at);
    for (std::size_t i = 0; i < delays_ms.size(); ++i) saved.set("r" + std::to_string(i), delays_ms[i]);
    ASSERT_EQ(test::text_of(saved.save()), "");
    SessionDelays loaded(path, c.loaded_at);
    logged([&] { loaded.load(); });
    ASSERT_EQ(loaded.size(), delays_ms.size());
    const double one_sample_ms = 1000.0 / c.loaded_at;
    for (std::size_t i = 0; i < delays_ms.size(); ++i) {
      const std::string name = "r" + std::to_string(i);
      EXPECT_NEAR(*loaded.delay_ms(name), *saved.delay_ms(name), one_sample_ms * 1.0001) << name;
    }
  }
}

TEST(SessionDelays, NumbersInTheFile) {
  test::TempDir dir{"vantle-assignments"};
  const fs::path path = dir.path() / "session-delays.json";
  struct Case {
    const char* value;
    std::size_t samples;  // at 48 kHz, in a line of 32768
  };
  // 20 ms is 960 samples; 10.01 ms rounds to 480; negatives clamp to 0; 700 ms (33600 samples) and
  // anything larger, even past float range, clamp to 32767.
  const std::vector<Case> accepted = {
      {"20", 960},     {"10.01", 480},  {"-5", 0},         {"0", 0},
      {"700", 32767},  // longer than the line holds
      {"3.4028235e38", 32767},
      {"1e39", 32767},  // past the float range: as long as the line allows
      {"-1e39", 0},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.value);
    write_file(path, std::string(R"({"delays": {"r": )") + c.value + "}}");
    SessionDelays delays(path, 48000);
    logged([&] { delays.load(); });
    ASSERT_EQ(delays.size(), 1u);
    // The expected delay is the sample count converted back: 960 * 1000 / 48000 = 20 ms.
    const float ms = static_cast<float>(c.samples * 1000.0 / 48000.0);
    EXPECT_EQ(delays.delay_ms("r"), ms);
    // What it writes back loads again as the same delay.
    ASSERT_EQ(test::text_of(delays.save()), "");
    SessionDelays again(path, 48000);
    logged([&] { again.load(); });
    EXPECT_EQ(again.delay_ms("r"), ms);
  }

  struct Rejected {
    const char* value;
    const char* cause;
  };
  // 1e400 exceeds the double range and is refused as an overflow, unlike 1e39 above. The valid "a"
  // entry makes a partial load visible.
  const std::vector<Rejected> rejected = {
      {"null", "invalid type for `b`: expected a number, got null"},
      {"\"20\"", "invalid type for `b`: expected a number, got \"20\""},
      {"true", "invalid type for `b`: expected a number, got true"},
      {"[20]", "invalid type for `b`: expected a number, got an array"},
      {"1e400", "number overflow"},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.value);
    write_file(path, std::string(R"({"delays": {"a": 20, "b": )") + c.value + "}}");
    SessionDelays delays(path, 48000);
    const std::string log = logged([&] { delays.load(); });
    EXPECT_NE(log.find("WARN  vantle_mixer::broadcast] parse " + path.string() + ": "), std::string::npos) << log;
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    EXPECT_EQ(delays.size(), 0u);
  }
}

// Every name holds half a second of audio, so a file or a flood of commands naming
// endless relays must not take all memory.
TEST(SessionDelays, NamesAreCapped) {
  test::TempDir dir{"vantle-assignments"};
  const fs::path path = dir.path() / "session-delays.json";
  constexpr std::size_t kMax = SessionDelays::kMaxNames;
  SessionDelays delays(path, 8000);
  // Every name up to the cap must be accepted.
  for (std::size_t i = 0; i < kMax; ++i) ASSERT_TRUE(delays.set("r" + std::to_string(i), 10.0f)) << i;
  bool refused = true;
  // A set beyond the cap returns false and logs a warning naming the refused relay.
  const std::string log = logged([&] { refused = !delays.set("one-too-many", 10.0f); });
  EXPECT_TRUE(refused);
  EXPECT_NE(log.find("WARN  vantle_mixer::broadcast] session delay for one-too-many refused"), std::string::npos)
      << log;
  EXPECT_EQ(delays.size(), kMax);
  EXPECT_EQ(delays.delay_ms("one-too-many"), std::nullopt);
  // Names that have a line can still change.
  EXPECT_TRUE(delays.set("r0", 20.0f));
  EXPECT_EQ(delays.delay_ms("r0"), 20.0f);

  ASSERT_EQ(test::text_of(delays.save()), "");
  SessionDelays full(path, 8000);
  logged([&] { full.load(); });
  // A full store saves and loads back without tripping the cap, so exactly kMax names are allowed.
  EXPECT_EQ(full.size(), kMax);

  // kMax + 1 names in a file reject the whole file rather than loading the first kMax.
  std::string text = R"({"delays": {"extra": 1)";
  for (std::size_t i = 0; i < kMax; ++i) text += ", \"r" + std::to_string(i) + "\": 10";
  write_file(path, text + "}}");
  SessionDelays over(path, 8000);
  const std::string over_log = logged([&] { over.load(); });
  EXPECT_NE(over_log.find("parse " + path.string() + ": more than " + std::to_string(kMax) + " session delays"),
            std::string::npos)
      << over_log;
  EXPECT_EQ(over.size(), 0u);
}

}  // namespace
}  // namespace vantle::broadcast
