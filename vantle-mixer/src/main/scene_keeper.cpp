/*
 * Writes the live scene as JSON to the configuration's scenes file and reads it back at start-up.
 * restored_scene parses the file and maps its entries onto the current channels through
 * carried_over_scene, so channel ids, not positions, decide which faders come back. The main
 * thread calls SceneKeeper repeatedly with the current live scene. It remembers the last scene
 * saved and the time of the last write, and writes only when the values differ, at most once a
 * second unless forced at the stop.
 */
#include "main/scene_keeper.hpp"

#include "main/reload.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vantle::app {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer");
  return instance;
}

// Changes that come every 200 ms are written at most once a second. The last of them is written by
// a later call, or by the forced call at the stop.
constexpr auto kMinSaveInterval = std::chrono::seconds(1);
// Far beyond any scene a configuration can have; a bigger file is not ours.
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

}  // namespace

std::string stored_scene_text(const StoredScene& stored) {
  json::Json doc = json::Json::object();
  doc["channel_ids"] = stored.channel_ids;
  doc["scene"] = config::scene_to_json(stored.scene);
  return doc.dump(2) + "\n";
}

StoredScene parse_stored_scene(std::string_view text) {
  const json::Json doc = json::parse(text);
  json::ObjectReader reader(doc, "a stored scene");
  StoredScene stored;
  const json::Json& ids = reader.require("channel_ids");
  // Each id must be a string, and the id count must match the channel count, so that id i names
  // channel entry i when the faders are carried over.
  if (!ids.is_array()) throw Error("invalid type for `channel_ids`: expected an array, got " + json::describe(ids));
  for (const auto& id : ids) stored.channel_ids.push_back(json::as_string(id, "channel_ids"));
  stored.scene = with_context("scene", [&] { return config::scene_from_json(reader.require("scene")); });
  if (stored.channel_ids.size() != stored.scene.channels.size()) {
    throw Error(std::to_string(stored.channel_ids.size()) + " channel ids for " +
                std::to_string(stored.scene.channels.size()) + " channel entries");
  }
  return stored;
}

// A missing file gives an info line. Any Error or other exception from reading, parsing or
// carrying over gives a warning, and the configuration's scene is used.
std::optional<config::Scene> restored_scene(const config::Config& config) {
  const std::filesystem::path file = config.scenes_file;
  try {
    auto text = files::read_state_file(file, kMaxFileBytes);
    if (!text) {
      logger().info("no saved live scene at {}: starting from the configuration's scene", file.string());
      return std::nullopt;
    }
    const StoredScene stored = parse_stored_scene(*text);
    logger().info("live scene restored from {} ({} channel entries)", file.string(), stored.channel_ids.size());
    return carried_over_scene(stored.scene, stored.channel_ids, config);
  } catch (const Error& e) {
    logger().warn("saved live scene {} not used: {}; starting from the configuration's scene", file.string(),
                  e.joined());
  } catch (const std::exception& e) {
    logger().warn("saved live scene {} not used: {}; starting from the configuration's scene", file.string(),
                  e.what());
  }
  return std::nullopt;
}

SceneKeeper::SceneKeeper(std::shared_ptr<const config::Scene> started_with) : saved_(std::move(started_with)) {}

void SceneKeeper::keep(const config::Config& running, const std::shared_ptr<const config::Scene>& live,
                       Clock::time_point now, bool now_or_never) {
  // A null scene, the same pointer or equal values need no write. saved_ still takes the new
  // pointer, so the next call can match on pointer identity alone.
  if (!live || live == saved_ || (saved_ && *live == *saved_)) {
    saved_ = live;  // the same values: nothing to write
    return;
  }
  if (!now_or_never && last_save_ && now - *last_save_ < kMinSaveInterval) return;
  // last_save_ is set before the write, so after a failed write the next attempt also waits out
  // the interval, unless forced.
  last_save_ = now;
  const std::filesystem::path file = running.scenes_file;
  try {
    files::replace(file, stored_scene_text(StoredScene{config::channel_ids(running), *live}),
                   files::Durability::kSyncToDisk);
    // saved_ moves only when the write succeeds; after a failure the scene still differs from
    // saved_ and is written again later.
    saved_ = live;
  } catch (const Error& e) {
    logger().warn("saving the live scene to {}: {}", file.string(), e.joined());
  }
}

}  // namespace vantle::app
