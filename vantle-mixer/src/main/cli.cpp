/*
 * Turns the command line and the environment into a Cli, or into a CliExit carrying the process
 * exit code. parse_cli builds a CLI11 app whose options read either a flag or a named environment
 * variable, checked by port_range and address_literal. The two boolean flags' variables are read
 * by hand afterwards so that only "true" or "false" pass. An option reaches the Cli only when it
 * was given, so the rest stay empty optionals, and apply_overrides copies just those into the
 * config. expand_home swaps a leading "~" element for HOME.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>

#include <cstdlib>
#include <iostream>
#include <tuple>

#include "util/error.hpp"

namespace vantle::app {

namespace {

constexpr const char* kDescription = "vantle-mixer: the broadcaster's headless mix bus";
constexpr const char* kVersion = "vantle-mixer " VANTLE_VERSION;

CLI::Validator port_range() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        try {
          // stoll skips leading spaces and stops at the first non-digit, so `used` must cover the
          // whole string: "80x" stops at 2 of 3 characters and is refused. "-1" and "70000" fail
          // the range test, and throwing here sends every case to the same message below.
          std::size_t used = 0;
          long long n = std::stoll(value, &used, 10);
          if (used != value.size() || n < 0 || n > 65535) throw std::out_of_range(value);
        } catch (const std::exception&) {
          return "port must be a number from 0 to 65535, got '" + value + "'";
        }
        return {};
      },
      "PORT", "port");
}

// An IPv4 or IPv6 address literal; host names are not looked up.
CLI::Validator address_literal() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // The buffer has room for an IPv6 address, so it is also big enough for IPv4; only whether
        // inet_pton returns 1 matters, not the bytes it writes.
        unsigned char scratch[sizeof(in6_addr)];
        if (::inet_pton(AF_INET, value.c_str(), scratch) == 1 || ::inet_pton(AF_INET6, value.c_str(), scratch) == 1) {
          return {};
        }
        return "address must be an IPv4 or IPv6 address literal, got '" + value + "'";
      },
      "ADDR", "address");
}

// Usage errors exit with 2 and print the message followed by the full help.
int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << "error: " << message << "\n\n" << app.help("", CLI::AppFormatMode::Normal);
  return 2;
}

// A flag's variable takes exactly true or false; the flag on the command line wins.
// A refusal when the variable holds anything else.
Status flag_from_environment(const CLI::Option* flag, const char* variable, bool& value) {
  // A count above zero means the flag was on the command line, which wins over the variable. An
  // empty result means no problem, not false.
  if (flag->count() > 0) return std::nullopt;
  const char* env = std::getenv(variable);
  if (env == nullptr) return std::nullopt;
  const std::string text = env;
  if (text == "true") {
    value = true;
  } else if (text == "false") {
    value = false;
  } else {
    return Error("invalid value '" + text + "' for " + variable + ": expected true or false");
  }
  return std::nullopt;
}

}  // namespace

// Beyond this a table of sessions would cost more than a broadcast thread can serve.
constexpr std::uint32_t kMostRelays = 1u << 20;

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  CLI::App app{kDescription, "vantle-mixer"};
  app.set_version_flag("-V,--version", kVersion);

  Cli cli;
  // The fields start from Cli's own defaults, so capture_default_str can show them in the help.
  std::string state_dir = cli.state_dir.string();
  std::string config = cli.config.string();
  std::string jack_name, control_bind, control_token_file;
  // Ports are read into 32-bit values so port_range can refuse anything above 65535 before the
  // narrowing casts further down.
  std::uint32_t control_port = 0, broadcast_port = 0, http_port = 0;

  app.add_option("--state-dir", state_dir, "State directory for runtime config and state files")
      ->envname("STATE_DIR")
      ->capture_default_str();
  app.add_option("--config", config, "Path to legacy TOML config file (for migration)")
      ->envname("CONFIG")
      ->capture_default_str();
  auto* no_config_flag =
      app.add_flag("--no-config", cli.no_config, "Start with empty config (first-boot mode). Ignores existing configs");
  auto* restore_scene_flag = app.add_flag(
      "--restore-scene", cli.restore_scene,
      "Save the live scene to the configuration's scenes_file while running and start from it after a restart");
  auto* jack_name_opt = app.add_option("--jack-name", jack_name, "Override the JACK client name")->envname("JACK_NAME");
  auto* control_port_opt =
      app.add_option("--control-port", control_port, "Override the UDP control port (default 19997)")
          ->envname("CONTROL_PORT")
          ->check(port_range());
  auto* control_bind_opt =
      app.add_option("--control-bind", control_bind, "Override the control bind address (default 127.0.0.1)")
          ->envname("CONTROL_BIND");
  auto* broadcast_port_opt =
      app.add_option("--broadcast-port", broadcast_port, "Override the UDP broadcast port (default 5005)")
          ->envname("BROADCAST_PORT")
          ->check(port_range());
  auto* control_token_file_opt =
      app.add_option("--control-token-file", control_token_file,
                     "Require every control request to carry the first line of this file as its \"token\"")
          ->envname("CONTROL_TOKEN_FILE");
  // Both limits are bounded by kMostRelays. A value outside 1 to 1<<20 fails parsing and becomes a
  // usage error through the ParseError handler.
  app.add_option("--max-relays", cli.max_relays, "Most relay sessions served at once (default 4096)")
      ->envname("MAX_RELAYS")
      ->check(CLI::Range(1u, kMostRelays));
  app.add_option("--max-relays-per-address", cli.max_relays_per_address,
                 "Most relay sessions from one IP address (default 64)")
      ->envname("MAX_RELAYS_PER_ADDRESS")
      ->check(CLI::Range(1u, kMostRelays));
  auto* http_port_opt =
      app.add_option("--http-port", http_port, "Serve the operator's page and its JSON API on this TCP port (default: off)")
          ->envname("HTTP_PORT")
          ->check(port_range());
  app.add_option("--http-bind", cli.http_bind, "Address the operator's page listens on (default 127.0.0.1)")
      ->envname("HTTP_BIND")
      ->check(address_literal());
  app.footer(
      "Environment: NO_CONFIG=true|false stands for --no-config, RESTORE_SCENE=true|false for --restore-scene. "
      "Logging: VANTLE_LOG, VANTLE_LOG_STYLE.");

  // CLI11 reports help and version requests as exceptions. They are caught before ParseError,
  // their base, so they end with app.exit's own code rather than as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return CliExit{app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{app.exit(e)};
  } catch (const CLI::ParseError& e) {
    return CliExit{usage_error(app, e.what())};
  }

  // Each tuple holds a pointer to the Cli field, so assigning through *value writes to cli itself.
  for (auto [flag, variable, value] : {std::tuple{no_config_flag, "NO_CONFIG", &cli.no_config},
                                       std::tuple{restore_scene_flag, "RESTORE_SCENE", &cli.restore_scene}}) {
    if (auto problem = flag_from_environment(flag, variable, *value)) {
      return CliExit{usage_error(app, problem->joined())};
    }
  }

  // An empty variable would otherwise pass for no option at all: a control plane
  // without the token the operator meant to require.
  if (control_token_file_opt->count() == 0) {
    if (const char* env = std::getenv("CONTROL_TOKEN_FILE"); env != nullptr && *env == '\0') {
      return CliExit{usage_error(app, "CONTROL_TOKEN_FILE is set but empty: name the token file, or unset it")};
    }
  }

  cli.state_dir = state_dir;
  cli.config = config;
  // Only options that were given are copied, so a config file's value survives unless the user
  // overrode it. For example, --control-port 2000 becomes 2000 here, while an absent option stays
  // nullopt.
  if (jack_name_opt->count() > 0) cli.jack_name = jack_name;
  if (control_bind_opt->count() > 0) cli.control_bind = control_bind;
  if (control_port_opt->count() > 0) cli.control_port = static_cast<std::uint16_t>(control_port);
  if (broadcast_port_opt->count() > 0) cli.broadcast_port = static_cast<std::uint16_t>(broadcast_port);
  if (control_token_file_opt->count() > 0) cli.control_token_file = control_token_file;
  if (http_port_opt->count() > 0) cli.http_port = static_cast<std::uint16_t>(http_port);
  return cli;
}

// Only the four settings the config holds are applied here. The token file, the HTTP port and the
// relay limits stay on the Cli.
void apply_overrides(const Cli& cli, config::Config& config) {
  if (cli.jack_name) config.jack_name = *cli.jack_name;
  if (cli.control_port) config.control_port = *cli.control_port;
  if (cli.broadcast_port) config.broadcast_port = *cli.broadcast_port;
  if (cli.control_bind) config.control_bind = *cli.control_bind;
}

std::filesystem::path expand_home(const std::filesystem::path& path) {
  auto it = path.begin();
  // Only a first element that is exactly "~" counts, so "~user/x" is returned unchanged. With
  // HOME=/home/a, "~/s/t" becomes /home/a/s/t. If HOME is unset, the path comes back as it was.
  if (it == path.end() || it->string() != "~") return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return path;
  std::filesystem::path result = home;
  for (++it; it != path.end(); ++it) result /= *it;
  return result;
}

}  // namespace vantle::app
