// Configuration reloads on the main thread: the running `Mixer` is dropped and one is
// built from the candidate, keeping the operators' live faders for the channels that
// stay; when the candidate cannot be brought up the previous configuration returns
// with the scene the operators had.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/scene.hpp"
#include "main/cli.hpp"
#include "main/mixer.hpp"

namespace vantle::app {

// The scene a reloaded mixer starts with: the candidate's own scene, where every
// channel whose id the old configuration had keeps the faders it had live, and the
// six master and relay-line gains and the three relay switches stay as they were.
// The plugin chains and the name are the candidate's.
config::Scene carried_over_scene(const config::Scene& live, const std::vector<std::string>& old_channel_ids,
                                 const config::Config& candidate);

// What the main thread keeps between reloads.
struct Supervisor {
  config::Config config;  // the running configuration
  std::optional<Mixer::Built> current;
  std::shared_ptr<ProcessState> process;
  std::filesystem::path state_dir;
  // The command line: its overrides apply to the stored file when SIGHUP reloads it.
  Cli cli;
};

// Carries out one reload and answers it. On success "runtime-config.json" gets
// `stored` when given (the file's own form, without command-line overrides), else the
// candidate. Throws Error only when the previous configuration cannot be brought back
// either (the process then ends).
void handle_reload(Supervisor& supervisor, ReloadCommand command,
                   const std::optional<config::Config>& stored = std::nullopt);

// SIGHUP: reads "runtime-config.json" from the state directory, checks it as a
// "reload_config" request is checked, applies the command-line overrides as at
// start-up and reloads it through `handle_reload`. A file that is missing, too large,
// unreadable or invalid is a warning, and the running mixer is left as it is.
void reload_from_state_dir(Supervisor& supervisor);

}  // namespace vantle::app
