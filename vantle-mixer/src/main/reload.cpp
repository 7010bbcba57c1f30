#include "main/reload.hpp"

#include <unordered_map>

#include "config/bus.hpp"
#include "config/config_json.hpp"
#include "config/storage.hpp"
#include "config/validate.hpp"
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

// Builds a `Mixer`; every failure comes back as an Error with its causes.
Mixer::Built build(const config::Config& config, const std::shared_ptr<ProcessState>& process,
                   std::optional<config::Scene> initial_scene) {
  try {
    return Mixer::build(config, process, std::move(initial_scene));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// Far beyond any real configuration; keeps a wrong file from filling the memory.
constexpr std::uintmax_t kMaxRuntimeFileBytes = 64u << 20;

}  // namespace

config::Scene carried_over_scene(const config::Scene& live, const std::vector<std::string>& old_channel_ids,
                                 const config::Config& candidate) {
  std::unordered_map<std::string, config::ChannelFaders> carried;
  for (std::size_t i = 0; i < old_channel_ids.size() && i < live.channels.size(); ++i) {
    carried[old_channel_ids[i]] = live.channels[i];
  }
  config::Scene scene = config::default_scene(candidate);
  for (std::size_t i = 0; i < candidate.channels.size(); ++i) {
    if (auto it = carried.find(candidate.channels[i].id); it != carried.end()) scene.channels[i] = it->second;
  }
  // The operators' levels and switches stay; the plugin chains are the candidate's.
  for (config::Bus bus : config::kBuses) {
    scene.buses[bus].gain = live.buses[bus].gain;
    scene.buses[bus].relay_gain = live.buses[bus].relay_gain;
    scene.buses[bus].relay_on = live.buses[bus].relay_on;
  }
  return scene;
}

void handle_reload(Supervisor& s, ReloadCommand command, const std::optional<config::Config>& stored) {
  logger().info("reload requested: {} channels", command.config.channels.size());
  const std::shared_ptr<engine::LiveScene> old_scene = s.current->mixer->live_scene();
  const std::vector<std::string> old_ids = config::channel_ids(s.current->mixer->config());

  s.current.reset();
  // Taken only now, so a change the surface or the DAW made while the old `Mixer` wound
  // down is carried over too; a later one is refused with a log line, not lost.
  const std::shared_ptr<const config::Scene> live = old_scene->seal();
  logger().info("mixer dropped, rebuilding...");

  // Both the candidate and, when it fails, the previous configuration start from the
  // operators' values: nothing they did not set is ever heard, not even for a glide.
  try {
    s.current.emplace(build(command.config, s.process, carried_over_scene(*live, old_ids, command.config)));
  } catch (const Error& e) {
    logger().warn("reload failed: {}", e.joined());
    command.reply.send(e.joined());
    try {
      s.current.emplace(build(s.config, s.process, *live));
    } catch (Error& first) {
      // The scene itself may be what cannot be built: the configuration alone then.
      logger().warn("could not bring back the live scene: {}", first.joined());
      try {
        s.current.emplace(build(s.config, s.process, std::nullopt));
      } catch (Error& restore) {
        restore.context("failed to restore after reload failure");
        throw;
      }
    }
    logger().info("restored previous config after failed reload");
    return;
  }

  s.config = std::move(command.config);
  const auto path = s.state_dir / config::kRuntimeFileName;
  try {
    config::save_config(stored ? *stored : s.config, path);
    logger().info("saved config to {}", path.string());
  } catch (const Error& e) {
    logger().warn("failed to save config: {}", e.outermost());
  }
  logger().info("reload complete: {} channels", s.config.channels.size());
  command.reply.send(std::nullopt);
}

void reload_from_state_dir(Supervisor& s) {
  const auto path = s.state_dir / config::kRuntimeFileName;
  logger().info("SIGHUP: reloading {}", path.string());
  config::Config stored;
  try {
    // Not a regular file (a pipe would block this thread for good): refused unread.
    auto text = with_context("reading " + path.string(),
                             [&] { return files::read_state_file(path, kMaxRuntimeFileBytes); });
    if (!text) throw Error("not found").context("reading " + path.string());
    // The same checks, in the same words, as a "reload_config" request.
    json::Json document;
    stored = with_context("invalid config JSON", [&] {
      document = json::parse(*text);
      return config::config_from_json(document);
    });
    if (auto problem = config::validate_config(stored)) throw problem->context("config validation failed");
    config::warn_unknown_members(config::unknown_members(document, stored));
  } catch (const Error& e) {
    logger().warn("SIGHUP: not reloading, the running config stays: {}", e.joined());
    return;
  }
  ReloadCommand command{stored, {}};
  apply_overrides(s.cli, command.config);
  // Nobody waits for the answer: handle_reload logs every outcome.
  handle_reload(s, std::move(command), stored);
}

}  // namespace vantle::app
