// The live scene kept across restarts (--restore-scene): saved to the configuration's
// scenes file a moment after it changes and once at the stop, and read back at the
// next start-up, so a crash and a restart by the service manager do not bring back a
// channel the operators had muted.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/scene.hpp"

namespace vantle::app {

// The file's content: the scene, and the ids of the channels its entries belong to
// (so the faders find their channels again if the configuration changed meanwhile).
struct StoredScene {
  std::vector<std::string> channel_ids;
  config::Scene scene;
};

// {"channel_ids": [...], "scene": {...}} with a line feed. Throws Error on text it
// cannot read (missing members, wrong types, an id count that differs from the
// scene's channel count).
std::string stored_scene_text(const StoredScene& stored);
StoredScene parse_stored_scene(std::string_view text);

// The scene a start-up with --restore-scene begins with: the configuration's own
// scene with the saved values carried over as at a reload, or nothing (the
// configuration's scene) when there is no file (info line) or it cannot be used
// (warning). Never throws.
std::optional<config::Scene> restored_scene(const config::Config& config);

// Saves the live scene of whichever `Mixer` runs. Main thread.
class SceneKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // `started_with` is the scene the first `Mixer` started from: nothing is written
  // until the live scene differs from it, so a file that could not be read stays
  // as it is until there is something better to keep.
  explicit SceneKeeper(std::shared_ptr<const config::Scene> started_with);

  // Saves `live` to the running configuration's scenes file when it is not the scene saved last and the last save is at least
  // a second old (or `now_or_never`, at the stop). A failed save is a warning and is
  // tried again at the next call.
  void keep(const config::Config& running, const std::shared_ptr<const config::Scene>& live, Clock::time_point now,
            bool now_or_never = false);

 private:
  std::shared_ptr<const config::Scene> saved_;
  std::optional<Clock::time_point> last_save_;
};

}  // namespace vantle::app
