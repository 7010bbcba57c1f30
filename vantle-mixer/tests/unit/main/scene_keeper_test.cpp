/*
 * Tests for the saved live scene. They round-trip a StoredScene through its text and check that
 * malformed text is refused with a specific message. They restore a saved scene onto a
 * configuration by matching channel ids, and check SceneKeeper's throttled saving. The stored form
 * keeps the channel ids the scene was saved against, so restoring matches channels by id, not by
 * position. restored_scene returns nullopt and logs when the file is absent, unparseable or not a
 * regular file, and leaves that file as it found it. SceneKeeper::keep saves a changed scene at
 * most once a second, or at once when its last argument is true.
 */
#include "main/scene_keeper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vantle::app {
namespace {

using config::Bus;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tape's main_gain of 0.5 makes the two channels' configured faders differ. The one main-bus
// plugin lets the restore test check that chains come from the configuration and not from the
// file.
config::Config two_channels(const std::filesystem::path& scenes_file) {
  config::Config c;
  c.scenes_file = scenes_file.string();
  c.channels.resize(2);
  c.channels[0].id = "mic";
  c.channels[1].id = "tape";
  c.channels[1].main_gain = 0.5f;
  c.buses.main_dsp.plugins.push_back(config::PluginConfig{});
  return c;
}

// Binary mode, so the bytes compare exactly with what was written, including the non-text case.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call reads it.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Tests clear this capture before the call they check, so matching sees only that call's lines.
test::LogCapture& captured() { return test::LogCapture::of("vantle_mixer"); }

// Each value set here differs from a default (a mute, a pan, a relay switch, a bus gain), so any
// field lost in the round trip fails the comparison.
TEST(StoredScene, ReadsBackWhatItWrites) {
  StoredScene stored;
  stored.channel_ids = {"mic", "tape"};
  stored.scene.channels.resize(2);
  stored.scene.channels[1].muted[Bus::kCue] = 1.0f;
  stored.scene.channels[0].pan = -0.25f;
  stored.scene.buses[Bus::kCue].relay_on = false;
  stored.scene.buses[Bus::kMain].gain = 0.1f;
  const StoredScene back = parse_stored_scene(stored_scene_text(stored));
  EXPECT_EQ(back.channel_ids, stored.channel_ids);
  EXPECT_EQ(back.scene, stored.scene);
}

TEST(StoredScene, RefusesWhatItCannotUse) {
  // A scene object with zero channels that is valid on its own, so each case below is wrong only
  // in its outer part.
  const std::string scene = R"({"name":"x","channels":[],"main_gain":1.0,"monitor_gain":1.0,"cue_gain":1.0,
    "main_relay_gain":1.0,"main_relay_on":true,"monitor_relay_gain":1.0,"monitor_relay_on":true,
    "cue_relay_gain":1.0,"cue_relay_on":true})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case pairs the text with a part of the expected message. For example, one id against zero
  // channel entries must fail on the count, and a repeated key must be refused rather than letting
  // one copy win.
  for (const auto& [text, error] : {
           Case{"", "parse error"},
           Case{"[]", "expected a stored scene object"},
           Case{R"({"scene":)" + scene + "}", "missing field `channel_ids`"},
           Case{R"({"channel_ids":"mic","scene":)" + scene + "}", "invalid type for `channel_ids`"},
           Case{R"({"channel_ids":[1],"scene":)" + scene + "}", "channel_ids"},
           Case{R"({"channel_ids":["mic"],"scene":)" + scene + "}", "1 channel ids for 0 channel entries"},
           Case{R"({"channel_ids":[],"scene":{"name":"x"}})", "scene: missing field `channels`"},
           Case{R"({"channel_ids":[],"channel_ids":[],"scene":)" + scene + "}", "duplicate field `channel_ids`"},
       }) {
    // Returning at all is a failure here; only an Error is caught, so any other exception also
    // fails the test.
    try {
      parse_stored_scene(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      // The match is made in e.joined(), which for the nested case carries the "scene: " context
      // before the field message.
      EXPECT_THAT(e.joined(), HasSubstr(error)) << text;
    }
  }
}

TEST(RestoredScene, CarriesSavedValuesOverToTheConfiguration) {
  test::TempDir dir;
  const auto file = dir.path() / "scenes.json";
  const config::Config config = two_channels(file);

  // Saved when "tape" was the first channel and "gone" the second.
  StoredScene stored;
  // Configured ids are mic, tape. Stored entry 0 (tape) lands on configured index 1, "gone" with
  // its 0.9 send is dropped, and mic, which has no stored entry, keeps its configured faders.
  stored.channel_ids = {"tape", "gone"};
  stored.scene.channels.resize(2);
  stored.scene.channels[0].send[Bus::kMain] = 0.2f;
  stored.scene.channels[0].muted[Bus::kMain] = 1.0f;
  stored.scene.channels[1].send[Bus::kMain] = 0.9f;
  stored.scene.buses[Bus::kMonitor].gain = 0.3f;
  stored.scene.buses[Bus::kMain].relay_on = false;
  write(file, stored_scene_text(stored));

  const auto scene = restored_scene(config);
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(scene->channels[0], config::faders_of(config.channels[0]));  // mic: as configured
  EXPECT_EQ(scene->channels[1].send[Bus::kMain], 0.2f);                  // tape: as saved
  EXPECT_EQ(scene->channels[1].muted[Bus::kMain], 1.0f);
  EXPECT_EQ(scene->buses[Bus::kMonitor].gain, 0.3f);
  EXPECT_FALSE(scene->buses[Bus::kMain].relay_on);
  // The stored scene has no plugins, yet main keeps the configured chain: chains never come from
  // the file.
  EXPECT_EQ(scene->buses[Bus::kMain].plugins, config.buses.main_dsp.plugins);  // chains from the configuration
}

TEST(RestoredScene, AMissingOrUnusableFileMeansTheConfiguredScene) {
  test::TempDir dir;
  const auto file = dir.path() / "scenes.json";
  captured().clear();
  EXPECT_FALSE(restored_scene(two_channels(file)).has_value());
  EXPECT_THAT(captured().matching("scenes.json"), ElementsAre(StartsWith("info no saved live scene at ")));

  // A cut-off document and two raw bytes. Each must give nullopt, exactly one warning, and a file
  // left byte for byte as it was.
  for (const std::string& broken : {std::string("{\"channel_ids\": ["), std::string("\xff\xfe", 2)}) {
    write(file, broken);
    captured().clear();
    EXPECT_FALSE(restored_scene(two_channels(file)).has_value());
    EXPECT_THAT(captured().matching("scenes.json"), ElementsAre(StartsWith("warning saved live scene ")));
    EXPECT_EQ(read(file), broken) << "an unusable file is left as it is";
  }
  // Replacing the file with a directory of the same name reaches the not-a-regular-file check.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  captured().clear();
  EXPECT_FALSE(restored_scene(two_channels(file)).has_value());
  EXPECT_THAT(captured().matching("scenes.json"), ElementsAre(HasSubstr("not a regular file")));
}

TEST(SceneKeeper, SavesAChangeAtMostOnceASecondAndTheRestAtTheStop) {
  test::TempDir dir;
  const auto file = dir.path() / "scenes.json";
  config::Config running;
  running.scenes_file = file.string();
  running.channels.resize(1);
  running.channels[0].id = "mic";
  // Every call makes a new shared scene, so equality in keep must be by value. The two scene(1.0f)
  // pointers differ, yet nothing is written.
  auto scene = [](float gain) {
    config::Scene s;
    s.channels.resize(1);
    s.buses[Bus::kMain].gain = gain;
    return std::make_shared<const config::Scene>(s);
  };
  // The file is re-read and re-parsed on each call, so it shows what is on disk at that moment.
  auto saved_gain = [&] { return parse_stored_scene(read(file)).scene.buses[Bus::kMain].gain; };
  const auto t0 = SceneKeeper::Clock::now();

  SceneKeeper keeper(scene(1.0f));
  keeper.keep(running, scene(1.0f), t0);  // the values it started with: nothing to write
  EXPECT_FALSE(std::filesystem::exists(file));

  // Trace: the change at 100 ms is saved. 600 ms is within a second of that save, so 0.4 never
  // reaches the file. At 1100 ms a full second has passed and 0.3 is written. The stop at 1200 ms
  // writes 0.2 regardless.
  keeper.keep(running, scene(0.5f), t0 + 100ms);
  EXPECT_EQ(saved_gain(), 0.5f);
  keeper.keep(running, scene(0.4f), t0 + 600ms);
  EXPECT_EQ(saved_gain(), 0.5f) << "within a second of the last save";
  keeper.keep(running, scene(0.3f), t0 + 1100ms);
  EXPECT_EQ(saved_gain(), 0.3f);
  keeper.keep(running, scene(0.2f), t0 + 1200ms, true);
  EXPECT_EQ(saved_gain(), 0.2f) << "the stop saves at once";
}

TEST(SceneKeeper, AFailedSaveIsAWarningAndIsTriedAgain) {
  test::TempDir dir;
  // The parent directory does not exist yet, so the first save cannot create the file.
  const auto file = dir.path() / "missing-dir" / "scenes.json";
  const auto t0 = SceneKeeper::Clock::now();
  config::Scene scene;
  scene.name = "changed";
  auto changed = std::make_shared<const config::Scene>(scene);
  config::Config running;
  running.scenes_file = file.string();
  // The keeper starts from a default scene, so the name "changed" counts as a change.
  SceneKeeper keeper(std::make_shared<const config::Scene>());
  captured().clear();
  keeper.keep(running, changed, t0);
  EXPECT_THAT(captured().matching("saving the live scene"), ElementsAre(StartsWith("warning saving the live scene to ")));
  std::filesystem::create_directory(file.parent_path());
  // The same pointer as the failed call. This is written only because the failed save did not
  // count as saved, and it comes a second later to clear the once-a-second limit.
  keeper.keep(running, changed, t0 + 1s);
  EXPECT_EQ(parse_stored_scene(read(file)).scene.name, "changed");
}

}  // namespace
}  // namespace vantle::app
