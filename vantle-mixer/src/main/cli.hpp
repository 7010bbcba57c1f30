// The command line of vantle-mixer: options with environment fall-backs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "config/config.hpp"

namespace vantle::app {

struct Cli {
  std::filesystem::path state_dir = "~/mixer-state";
  std::filesystem::path config = "~/mixer/vantle-mixer.toml";
  bool no_config = false;
  // Keep the live scene in the configuration's scenes file and start from it.
  bool restore_scene = false;
  std::optional<std::string> jack_name;
  std::optional<std::uint16_t> control_port;
  std::optional<std::string> control_bind;
  std::optional<std::uint16_t> broadcast_port;
  // Control requests must carry the first line of this file as their "token".
  std::optional<std::filesystem::path> control_token_file;
  // Bounds on the relay sessions of the broadcast port.
  std::uint32_t max_relays = 4096;
  std::uint32_t max_relays_per_address = 64;
  // The operator's page: served only when a port is given.
  std::optional<std::uint16_t> http_port;
  std::string http_bind = "127.0.0.1";
};

// Parsing ends in a command line to run with, or in an exit status (0 after
// --help/--version, 2 for a malformed command line) with its text already printed.
struct CliExit {
  int status;
};

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// What the command line sets over a stored configuration (JACK name, control and
// broadcast addresses): at start-up and when SIGHUP reloads the stored file.
void apply_overrides(const Cli& cli, config::Config& config);

// "~" as the first component becomes $HOME when it is set; nothing else changes.
std::filesystem::path expand_home(const std::filesystem::path& path);

}  // namespace vantle::app
