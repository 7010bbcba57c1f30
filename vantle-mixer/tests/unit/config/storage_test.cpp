/*
 * Tests how the mixer's startup configuration is found and stored. resolve_config prefers the JSON
 * runtime file in the state directory. Without it, resolve_config migrates the legacy TOML file by
 * parsing, validating and clamping it and saving the result as the runtime file. Without either
 * file, it returns the default Config and touches nothing on disk. save_config writes a sibling
 * ".tmp" file and then renames it over the target. Failures throw Error, whose chain starts with
 * the failed step (reading, parsing, creating, writing or renaming) and ends with the cause.
 * Stderr is captured to check what each path logs.
 */
#include "config/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_json.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vantle::config {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT here ends only this helper, not the test that called it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The error's context chain, outermost first; empty when nothing was thrown.
template <class Body>
std::vector<std::string> error_chain(Body&& body) {
  try {
    // Body is any callable. Exceptions that are not Error escape and fail the test.
    body();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}

// The text starts with a byte-order mark and a comment line. The legacy reader must accept both,
// while the JSON reader refuses a byte-order mark. legacy_config() is the Config this text must
// produce.
const char* const kLegacyToml =
    "\xEF\xBB\xBF# desk in studio B\n"
    "jack_name = \"studio-b\"\n"
    "ramp_ms = 40\n"
    "\n"
    "[[channels]]\n"
    "id = \"mic\"\n"
    "kind = \"mono\"\n"
    "main_gain = 0.8\n"
    "ingest_slot = 1\n"
    "\n"
    "[ingest]\n"
    "slot_count = 2\n";

Config legacy_config() {
  Config c;
  c.jack_name = "studio-b";
  c.ramp_ms = 40;
  // The initializer follows ChannelConfig's member order, listing the values the reader must give
  // members the TOML leaves out.
  c.channels = {{"mic", "", ChannelKind::kMono, 0.8f, false, 0.0f, 0.0f, 0.0f, 1}};
  c.ingest.slot_count = 2;
  return c;
}

struct Resolution {
  ResolvedConfig resolved;
  std::string log;
};

// Stderr is captured around resolution. The catch ends the capture before rethrowing, because
// gtest allows only one stderr capture at a time and a later capture in the same test would
// otherwise fail.
Resolution resolve_logged(const fs::path& state_dir, const fs::path& legacy) {
  testing::internal::CaptureStderr();
  try {
    ResolvedConfig resolved = resolve_config(state_dir, legacy);
    return {std::move(resolved), testing::internal::GetCapturedStderr()};
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
}

// dir_ is declared first because the path members are initialized from it in declaration order.
// The state directory is nested and never created here, so tests can see whether resolution
// creates it. Only the legacy file's directory exists up front.
class StorageResolve : public testing::Test {
 protected:
  test::TempDir dir_;
  fs::path state_ = dir_.path() / "home" / "mixer-state";
  fs::path runtime_ = state_ / "runtime-config.json";
  fs::path legacy_ = dir_.path() / "etc" / "mixer.toml";

  void SetUp() override { fs::create_directories(legacy_.parent_path()); }
};

// With neither file present, nothing is logged and not even the state directory is created.
TEST_F(StorageResolve, WithoutFilesRunsOnTheDefaultAndWritesNothing) {
  const Resolution r = resolve_logged(state_, legacy_);
  EXPECT_EQ(r.resolved.source, "default");
  EXPECT_EQ(r.resolved.config, Config{});
  EXPECT_EQ(r.log, "");
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(StorageResolve, MigratesTheLegacyFileOnceThenReadsTheRuntimeFile) {
  write_file(legacy_, kLegacyToml);

  const Resolution first = resolve_logged(state_, legacy_);
  EXPECT_EQ(first.resolved.source, "toml");
  EXPECT_EQ(first.resolved.config, legacy_config());
  EXPECT_TRUE(fs::is_directory(state_));
  // The migrated file holds exactly the text config_to_json_text gives, and no temporary file is
  // left beside it.
  EXPECT_EQ(read_file(runtime_), config_to_json_text(legacy_config()));
  EXPECT_FALSE(fs::exists(state_ / "runtime-config.json.tmp"));
  EXPECT_NE(first.log.find("] migrating TOML config to JSON: " + legacy_.string() + "\n"), std::string::npos)
      << first.log;
  EXPECT_NE(first.log.find("vantle_mixer::config] saved migrated config to " + runtime_.string() + "\n"),
            std::string::npos)
      << first.log;
  // The legacy file is only ever read.
  EXPECT_EQ(read_file(legacy_), kLegacyToml);

  // The second start reads the runtime file written by the first and logs nothing, so the
  // migration runs only once.
  const Resolution second = resolve_logged(state_, legacy_);
  EXPECT_EQ(second.resolved.source, "json");
  EXPECT_EQ(second.resolved.config, legacy_config());
  EXPECT_EQ(second.log, "");
}

// Misspelled members end up in unknown_members as paths that include the array index, and
// resolution still succeeds. Both the TOML and the JSON reader behave this way.
TEST_F(StorageResolve, UnknownMembersOfEitherFileAreCollectedAndTheStartGoesOn) {
  write_file(legacy_, "contol_port = 19998\n[[channels]]\nid = \"a\"\n[[channels]]\nid = \"b\"\ngian = 0.5\n");
  const Resolution migrated = resolve_logged(state_, legacy_);
  EXPECT_EQ(migrated.resolved.source, "toml");
  EXPECT_EQ(migrated.resolved.unknown_members, (std::vector<std::string>{"channels[1].gian", "contol_port"}));
  // Collected, not logged: the caller says it.
  EXPECT_EQ(migrated.log.find("gian"), std::string::npos) << migrated.log;

  write_file(runtime_, R"({"channels": [{"id": "mic", "kind": "mono", "mian_gain": 0.5}], "ramp": 10})");
  const Resolution stored = resolve_logged(state_, legacy_);
  EXPECT_EQ(stored.resolved.source, "json");
  EXPECT_EQ(stored.resolved.unknown_members, (std::vector<std::string>{"channels[0].mian_gain", "ramp"}));

  testing::internal::CaptureStderr();
  // warn_unknown_members logs one "(ignored)" line per path, under the config log target.
  warn_unknown_members(stored.resolved.unknown_members);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("vantle_mixer::config] configuration: unknown member channels[0].mian_gain (ignored)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("configuration: unknown member ramp (ignored)\n"), std::string::npos) << log;
}

// A runtime file is used even when a legacy file with different content exists. The legacy file is
// neither read into the result nor logged.
TEST_F(StorageResolve, RuntimeFileWinsOverADifferentLegacyFile) {
  fs::create_directories(state_);
  Config stored;
  stored.jack_name = "from-runtime";
  write_file(runtime_, config_to_json_text(stored));
  write_file(legacy_, kLegacyToml);

  const Resolution r = resolve_logged(state_, legacy_);
  EXPECT_EQ(r.resolved.source, "json");
  EXPECT_EQ(r.resolved.config, stored);
  EXPECT_EQ(r.log, "");
}

TEST_F(StorageResolve, RuntimeFileIsFollowedThroughASymbolicLink) {
  fs::create_directories(state_);
  Config stored;
  stored.ramp_ms = 5;
  write_file(dir_.path() / "elsewhere.json", config_to_json_text(stored));
  fs::create_symlink(dir_.path() / "elsewhere.json", runtime_);
  EXPECT_EQ(resolve_config(state_, legacy_).config, stored);

  // A link to nothing is no runtime file.
  fs::remove(dir_.path() / "elsewhere.json");
  // A dangling link counts as no runtime file, so resolution falls through to the default and does
  // not fail.
  EXPECT_EQ(resolve_config(state_, legacy_).source, "default");
}

// A runtime file that exists but cannot be used is an error, never a reason to
// fall back on the legacy file (that would silently undo every reload since).
TEST_F(StorageResolve, BrokenRuntimeFileFailsWithoutFallingBack) {
  struct Case {
    const char* name;
    std::string content;
    std::string outer_context;
  };
  const std::string reading = "reading " + runtime_.string();
  const Case cases[] = {
      {"empty", "", "parsing JSON config"},
      {"byte-order mark", "\xEF\xBB\xBF{\"channels\": []}", "parsing JSON config"},
      {"not UTF-8", "{\"channels\": [], \"jack_name\": \"\xFF\"}", reading},
      {"missing channels", "{\"jack_name\": \"x\"}", "parsing JSON config"},
  };
  fs::create_directories(state_);
  write_file(legacy_, kLegacyToml);
  for (const auto& tc : cases) {
    write_file(runtime_, tc.content);
    const auto chain = error_chain([&] { resolve_config(state_, legacy_); });
    ASSERT_EQ(chain.size(), 2u) << tc.name;
    EXPECT_EQ(chain[0], tc.outer_context) << tc.name;
    // A failed read leaves the runtime file's bytes unchanged.
    EXPECT_EQ(read_file(runtime_), tc.content) << tc.name;
  }
  // After the loop the runtime file still holds the last case, so this checks that case's
  // innermost message.
  EXPECT_EQ(error_chain([&] { resolve_config(state_, legacy_); }).at(1), "missing field `channels`");

  fs::remove(runtime_);
  // A directory at the runtime path is not treated as absent. It fails at the reading step.
  fs::create_directory(runtime_);
  EXPECT_EQ(error_chain([&] { resolve_config(state_, legacy_); }).at(0), reading);
}

TEST_F(StorageResolve, ValidationFailureIsReturnedWithoutContext) {
  fs::create_directories(state_);
  write_file(runtime_, R"({"channels": [{"id": "a"}, {"id": "a"}]})");
  // A validation error comes with a chain of one entry and no reading or parsing context.
  EXPECT_EQ(error_chain([&] { resolve_config(state_, legacy_); }),
            std::vector<std::string>{"duplicate channel id: a"});
}

// The station must come up with what it stored, but not with a delay line of gigabytes.
TEST_F(StorageResolve, PluginParametersOutOfRangeAreClampedWithAWarning) {
  struct Case {
    const char* name;
    bool legacy;
    std::string text;
  };
  // Both cases describe the same buses, once as a runtime file and once as a legacy file, so
  // clamping must behave the same on both paths.
  const Case cases[] = {
      {"runtime file", false,
       R"({"channels": [], "buses": {"main_dsp": {"plugins": [{"type": "low_pass", "freq_hz": 900},
           {"type": "delay", "delay_ms": 3e7}]}, "cue_dsp": {"plugins": [{"type": "echo", "feedback": 1.5}]}}})"},
      {"legacy file", true,
       "channels = []\n"
       "[[buses.main_dsp.plugins]]\ntype = \"low_pass\"\nfreq_hz = 900\n"
       "[[buses.main_dsp.plugins]]\ntype = \"delay\"\ndelay_ms = 3e7\n"
       "[[buses.cue_dsp.plugins]]\ntype = \"echo\"\nfeedback = 1.5\n"},
  };
  for (const auto& c : cases) {
    // Both files are removed each round, so the previous case's runtime file cannot win over this
    // case's file.
    fs::remove_all(state_);
    fs::remove(legacy_);
    const fs::path file = c.legacy ? legacy_ : runtime_;
    fs::create_directories(file.parent_path());
    write_file(file, c.text);

    const Resolution r = resolve_logged(state_, legacy_);
    const BusConfig& buses = r.resolved.config.buses;
    ASSERT_EQ(buses.main_dsp.plugins.size(), 2u) << c.name;
    EXPECT_EQ(buses.main_dsp.plugins[0].freq_hz, 900.0f) << c.name;
    EXPECT_EQ(buses.main_dsp.plugins[1].delay_ms, 500.0f) << c.name;
    ASSERT_EQ(buses.cue_dsp.plugins.size(), 1u) << c.name;
    EXPECT_EQ(buses.cue_dsp.plugins[0].feedback, 0.95f) << c.name;
    // Echo's delay_ms was never given and keeps its default of 200. Only the out-of-range members
    // change.
    EXPECT_EQ(buses.cue_dsp.plugins[0].delay_ms, 200.0f) << c.name;
    // Each warning names the file, the bus, the plugin index and type, the member, and the old and
    // new values in shortest form (3e7 is printed as 30000000).
    EXPECT_NE(r.log.find(file.string() + ": buses.main_dsp plugin 1 (delay): delay_ms 30000000 is out of range, "
                                         "clamped to 500"),
              std::string::npos)
        << c.name << "\n" << r.log;
    EXPECT_NE(r.log.find(file.string() + ": buses.cue_dsp plugin 0 (echo): feedback 1.5 is out of range, "
                                         "clamped to 0.95"),
              std::string::npos)
        << c.name << "\n" << r.log;
    // The in-range low-pass frequency produces no warning.
    EXPECT_EQ(r.log.find("freq_hz"), std::string::npos) << c.name << "\n" << r.log;
    if (c.legacy) {
      // What the migration stored is the clamped configuration.
      EXPECT_EQ(resolve_logged(state_, legacy_).resolved.config, r.resolved.config) << c.name;
    }
  }
}

TEST_F(StorageResolve, SizesOutOfRangeAreClampedWithAWarning) {
  fs::create_directories(state_);
  write_file(runtime_, R"({"channels": [{"id": "far", "kind": "mono", "ingest_slot": 2000}],
                           "broadcast_frames": 65535, "ingest": {"slot_count": 5000}})");
  // Validation runs after clamping. slot_count 5000 becomes 1024, so a slot that would fit under
  // 5000 is refused against 1024.
  EXPECT_EQ(error_chain([&] { resolve_logged(state_, legacy_); }),
            std::vector<std::string>{"channel far ingest_slot 2000..2001 exceeds ingest.slot_count 1024"});

  write_file(runtime_, R"({"channels": [{"id": "near", "kind": "mono", "ingest_slot": 3}],
                           "broadcast_frames": 65535, "ingest": {"slot_count": 5000, "jitter_ms": 9000}})");
  const Resolution r = resolve_logged(state_, legacy_);
  // The runtime file on disk is not rewritten here; only the returned config and the log show the
  // clamped values.
  EXPECT_EQ(r.resolved.config.broadcast_frames, 16374);
  EXPECT_EQ(r.resolved.config.ingest.slot_count, 1024u);
  EXPECT_NE(r.log.find(runtime_.string() + ": broadcast_frames 65535 is out of range, clamped to 16374"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find(runtime_.string() + ": ingest.slot_count 5000 is out of range, clamped to 1024"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.resolved.config.ingest.jitter_ms, 500u);
  EXPECT_NE(r.log.find(runtime_.string() + ": ingest.jitter_ms 9000 is out of range, clamped to 500"),
            std::string::npos)
      << r.log;
}

TEST_F(StorageResolve, InvalidLegacyFileLeavesNothingBehind) {
  // The legacy file parses but fails validation, which aborts the migration before anything is
  // saved.
  write_file(legacy_, "[[channels]]\nid = \"mic\"\n[[channels]]\nid = \"mic\"\n");
  std::vector<std::string> chain;
  testing::internal::CaptureStderr();
  chain = error_chain([&] { resolve_config(state_, legacy_); });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(chain, std::vector<std::string>{"duplicate channel id: mic"});
  // Neither the state directory nor a "saved" log line appears, so a failed migration is retried
  // on the next start.
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(log.find("saved migrated config"), std::string::npos) << log;
}

TEST_F(StorageResolve, LegacyFileErrorsCarryTheirStep) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"missing channels", "jack_name = \"x\"\n", {"parsing TOML config", "missing field `channels`"}},
      {"wrong type", "channels = 5\n",
       {"parsing TOML config", "invalid type for `channels`: expected an array, got 5"}},
  };
  for (const auto& tc : cases) {
    write_file(legacy_, tc.content);
    // Stderr is captured to keep any migration log out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_chain([&] { resolve_config(state_, legacy_); }), tc.chain) << tc.name;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(state_)) << tc.name;
  }

  // A TOML syntax error is also reported under the parsing step. Its inner message is not pinned,
  // only the chain length.
  write_file(legacy_, "channels = [\n");
  testing::internal::CaptureStderr();
  auto chain = error_chain([&] { resolve_config(state_, legacy_); });
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "parsing TOML config");

  // This value's bytes are refused while the file is read, so the context is the read of the
  // legacy file, not parsing.
  write_file(legacy_, "channels = []\nx = \"\xC0\xAF\"\n");
  testing::internal::CaptureStderr();
  chain = error_chain([&] { resolve_config(state_, legacy_); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(chain.at(0), "reading " + legacy_.string());
}

TEST_F(StorageResolve, StateDirectoryThatCannotBeCreatedIsAnError) {
  write_file(legacy_, kLegacyToml);
  // A regular file stands where the state directory's parent should be, so creating that directory
  // fails.
  write_file(dir_.path() / "plain", "not a directory");
  const fs::path state = dir_.path() / "plain" / "mixer-state";
  testing::internal::CaptureStderr();
  const auto chain = error_chain([&] { resolve_config(state, legacy_); });
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "creating " + state.string());
}

// The temporary file sits in the target's own directory, named after the target with ".tmp"
// appended.
class StorageSave : public testing::Test {
 protected:
  test::TempDir dir_;
  fs::path target_ = dir_.path() / "runtime-config.json";
  fs::path tmp_ = dir_.path() / "runtime-config.json.tmp";
};

TEST_F(StorageSave, WritesTheExactTextAndLeavesNoTemporaryFile) {
  const Config empty;
  save_config(empty, target_);
  const std::string text = read_file(target_);
  EXPECT_EQ(text, config_to_json_text(empty));
  // The saved text ends at the closing brace, with nothing after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"channels\": []"), std::string::npos);
  EXPECT_EQ(config_from_json_text(text), empty);
  EXPECT_FALSE(fs::exists(tmp_));

  // umask can only be read by setting it, so the old mask is put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  // The saved file gets the default 0666 mode minus the process umask.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(StorageSave, ReplacesThePreviousFileAndReusesAStaleTemporaryFile) {
  Config first;
  first.jack_name = "first";
  save_config(first, target_);
  // A large stale temporary file must not leak into the next save, so the new target has to equal
  // exactly the new text.
  write_file(tmp_, std::string(100000, 'x'));

  Config second;
  second.channels.resize(1);
  second.channels[0].id = "mic";
  save_config(second, target_);
  EXPECT_EQ(read_file(target_), config_to_json_text(second));
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(StorageSave, FailuresNameTheirStepAndKeepThePreviousFile) {
  write_file(dir_.path() / "plain", "x");
  struct Case {
    const char* name;
    fs::path target;
    std::string context;
  };
  // Both cases fail while writing the temporary file. The target's directory is not created, so
  // nothing appears under "missing".
  const Case cases[] = {
      {"missing directory", dir_.path() / "missing" / "runtime-config.json",
       "writing " + (dir_.path() / "missing" / "runtime-config.json.tmp").string()},
      {"path through a regular file", dir_.path() / "plain" / "x.json",
       "writing " + (dir_.path() / "plain" / "x.json.tmp").string()},
  };
  for (const auto& tc : cases) {
    const auto chain = error_chain([&] { save_config(Config{}, tc.target); });
    ASSERT_EQ(chain.size(), 2u) << tc.name;
    EXPECT_EQ(chain[0], tc.context) << tc.name;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));

  // The temporary file cannot be written: the previous file stays as it was.
  save_config(Config{}, target_);
  const std::string previous = read_file(target_);
  // A directory at the temporary path makes the write fail before any rename, so the target keeps
  // its previous text.
  fs::create_directory(tmp_);
  Config changed;
  changed.jack_name = "changed";
  EXPECT_EQ(error_chain([&] { save_config(changed, target_); }).at(0), "writing " + tmp_.string());
  EXPECT_EQ(read_file(target_), previous);
}

TEST_F(StorageSave, FailedRenameLeavesTheTemporaryFileBehind) {
  // The target is a non-empty directory, so the rename onto it fails.
  fs::create_directory(target_);
  write_file(target_ / "keep", "x");
  const auto chain = error_chain([&] { save_config(Config{}, target_); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "renaming " + tmp_.string() + " to " + target_.string());
  // The temporary file stays in place with the complete text, and the next save reuses it.
  EXPECT_EQ(read_file(tmp_), config_to_json_text(Config{}));
}

}  // namespace
}  // namespace vantle::config
