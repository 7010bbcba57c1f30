// What an operator set survives reloads and restarts: a reload never plays what the
// operators did not set and keeps the JACK connections made by hand; with
// --restore-scene a restart comes back with the live scene.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class LiveStateOnJack : public MixerTest {
 protected:
  MixerConfig mic_and_tape() const { return config().channel(mono("mic").monitor(1.0)).channel(mono("tape")); }
  std::filesystem::path scenes_file() const { return home_.path() / "scenes.json"; }
};

TEST_F(LiveStateOnJack, AReloadKeepsHandMadeConnectionsAndNeverPlaysAMutedChannel) {
  const auto desk = mic_and_tape();
  start(desk);
  enum Capture { kMain, kMonitor };
  JackProbe probe(jack_, {"mic"}, {"main", "monitor"});
  probe.connect(probe.source_name(0), "desk:mic_in");
  probe.connect("desk:out_1", probe.capture_name(kMain));
  probe.connect("desk:monitor_out_1", probe.capture_name(kMonitor));
  probe.set_level(0, 0.5f);

  client_->send(Json{{"op", "set_mute"}, {"channel", "mic"}, {"bus", "main"}, {"muted", true}});
  ASSERT_EQ(state()["channels"][0]["main_muted"], 1.0);
  // Audio flows (monitor), the mute has glided out (main); from then on main is silent.
  for (int wait = 0; wait < 400 && (probe.last(kMonitor) < 0.5f || probe.peak(kMain) > 0.0f); ++wait) {
    probe.wait_cycles(1);
  }
  probe.take_max(kMain);
  probe.wait_cycles(2);
  ASSERT_NEAR(probe.last(kMonitor), 0.5f, 1e-6);
  ASSERT_EQ(probe.take_max(kMain), 0.0f);

  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(reload(desk)["success"], true) << mixer_->err();
    // The connections come back with the new client: the monitor is heard again, and
    // the muted main never was, not even for the length of a glide.
    for (int wait = 0; wait < 100 && probe.last(kMonitor) < 0.5f; ++wait) probe.wait_cycles(2);
    probe.wait_cycles(20);
    EXPECT_NEAR(probe.last(kMonitor), 0.5f, 1e-6) << "reload " << i;
    EXPECT_EQ(probe.take_max(kMain), 0.0f) << "reload " << i << "\n" << mixer_->err();
  }
  EXPECT_EQ(logged("jack connections restored: 3"), 3u) << mixer_->err();
  EXPECT_THAT(jack_.lsp({"-c"}), Contains("   desk:mic_in"));

  // A configuration without the channel drops its connection and keeps the others.
  ASSERT_EQ(reload(config().channel(mono("tape")))["success"], true);
  EXPECT_TRUE(mixer_->wait_for_err("jack connections restored: 2", 5s)) << mixer_->err();
  EXPECT_THAT(log_messages(mixer_->err()),
              Contains(HasSubstr("dropped: desk:mic_in no longer exists")));
}

TEST_F(LiveStateOnJack, RestoreSceneBringsTheLiveValuesBackAfterARestart) {
  start(mic_and_tape(), {"--restore-scene"});
  EXPECT_THAT(log_messages(mixer_->err()), Contains(HasSubstr("no saved live scene at " + scenes_file().string())));
  // Nothing changed yet: nothing is written.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(scenes_file()));

  client_->send(Json{{"op", "set_mute"}, {"channel", "tape"}, {"bus", "main"}, {"muted", true}});
  client_->send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "cue"}, {"gain", 0.7}});
  client_->send(Json{{"op", "set_master"}, {"bus", "main"}, {"gain", 0.8}});
  const Json live = state();
  ASSERT_EQ(live["channels"][1]["main_muted"], 1.0);
  // Saved within about a second, before any stop: a crash loses at most that.
  for (int i = 0; i < 60 && !std::filesystem::exists(scenes_file()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(scenes_file()));
  stop();

  start_stored({"--restore-scene"});
  EXPECT_EQ(state(), live);
  stop();

  // Without the option nothing is read.
  start_stored();
  EXPECT_EQ(state()["channels"][1]["main_muted"], 0.0);
  EXPECT_THAT(log_messages(mixer_->err()), Not(Contains(HasSubstr("live scene"))));
}

TEST_F(LiveStateOnJack, RestoreSceneCarriesValuesOverToAChangedConfiguration) {
  start(mic_and_tape(), {"--restore-scene"});
  client_->send(Json{{"op", "set_fader"}, {"channel", "tape"}, {"bus", "monitor"}, {"gain", 0.3}});
  client_->send(Json{{"op", "set_relay_on"}, {"feed", "cue"}, {"on", false}});
  ASSERT_EQ(state()["cue_relay_on"], false);
  stop();  // the stop saves what the last second did not
  ASSERT_TRUE(std::filesystem::exists(scenes_file())) << last_err_;

  // The configuration changed while the mixer was down: tape moved, mic went, voice
  // came. The variable stands for the option.
  start(config().channel(mono("voice").main(0.25)).channel(mono("tape")), {}, {{"RESTORE_SCENE", "true"}});
  const Json live = state();
  ASSERT_EQ(live["channels"].size(), 2u) << mixer_->err();
  EXPECT_EQ(live["channels"][0]["main"], 0.25);     // voice: as configured
  EXPECT_EQ(live["channels"][1]["monitor"], 0.3);   // tape: its saved fader at its new place
  EXPECT_EQ(live["cue_relay_on"], false) << last_err_ << "\n----\n" << mixer_->err();
}

TEST_F(LiveStateOnJack, AnUnusableSceneFileIsAWarningAndIsKeptUntilThereIsSomethingToSave) {
  write_file(scenes_file(), "{\"channel_ids\": [\"mic\"], \"scene\": ");
  start(mic_and_tape(), {"--restore-scene"});
  EXPECT_THAT(log_messages(mixer_->err()),
              Contains(HasSubstr("saved live scene " + scenes_file().string() + " not used: ")));
  EXPECT_EQ(state()["channels"][0]["main"], 1.0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_file(scenes_file()), "{\"channel_ids\": [\"mic\"], \"scene\": ");

  client_->send(Json{{"op", "set_pan"}, {"channel", "mic"}, {"pan", -0.5}});
  ASSERT_EQ(state()["channels"][0]["pan"], -0.5);
  for (int i = 0; i < 60 && read_file(scenes_file()).size() < 50; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(json::parse(read_file(scenes_file()))["scene"]["channels"][0]["pan"], -0.5);
}

}  // namespace
}  // namespace vantle::test
