// The real vantle-mixer binary in end-to-end tests: its command line and
// environment, and `MixerTest`, the fixture of every test that runs one: a mixer on
// a private dummy JACK server (or a headless PipeWire), configured through its
// runtime file and operated through its control port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/control_client.hpp"
#include "support/jack_server.hpp"
#include "support/mixer_config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace vantle::test {

// A mixer command line with a private HOME, state and sidecar directories, no logger
// colour, and no stray settings from the environment of the test run.
ProcessOptions mixer_options(const std::filesystem::path& home, std::vector<std::string> args = {});

// `args` with a control and a broadcast port of the mixer's own: a mixer refuses to
// start on ports another process holds, and tests (of this run or another) run side by side.
std::vector<std::string> with_own_ports(std::vector<std::string> args = {});

// Points the mixer at `server` (run under pw-jack when it is PipeWire), or at a server
// name that does not exist.
void use_jack(ProcessOptions& options, const JackServer* server);

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);
// The JSON document in `path`; null while it is missing or only partly written.
json::Json read_json(const std::filesystem::path& path);

// The message part of every log line ("[time LEVEL target] message").
std::vector<std::string> log_messages(const std::string& err);

class MixerTest : public ::testing::Test {
 protected:
  // The mixer runs on a server of this kind; on PipeWire, a test's SetUp skips while
  // `jack_.unavailable()` says why it cannot run.
  explicit MixerTest(JackServer::Kind server = JackServer::Kind::jackd);
  void TearDown() override { stop(); }

  // A configuration named `jack_name` on the fixture's control and broadcast ports,
  // its state files in the test's directory; the test adds the channels and the rest.
  MixerConfig config(const std::string& jack_name = "desk") const;
  // "--control-port" and "--broadcast-port" with the fixture's ports, for a mixer
  // started without a configuration.
  std::vector<std::string> port_args() const;

  // Writes `initial` as the runtime configuration and starts the mixer with `args` on
  // its command line and `env` added to its environment; returns once its control
  // plane answers (throws when it does not: a test must not go on without its mixer).
  void start(const MixerConfig& initial, const std::vector<std::string>& args = {},
             const std::map<std::string, std::string>& env = {});
  // The same on whatever the state directory holds (or, with --no-config, nothing).
  void start_stored(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {});
  // Stops the mixer with SIGINT, as an operator would, and expects an orderly end.
  void stop();
  // For a mixer the test ends itself: its exit status once it has ended within
  // `timeout` (nullopt when it has not), after which the fixture lets it go.
  std::optional<int> ended(std::chrono::milliseconds timeout);

  // The command line of another mixer in the same home, on the same JACK server.
  ProcessOptions options(const std::vector<std::string>& args = {}) const;

  json::Json reload(const MixerConfig& candidate);
  json::Json state();

  std::filesystem::path runtime_file() const;
  // A status file the mixer keeps in its sidecar directory ("sessions.json", "diag.json").
  std::filesystem::path status_file(const std::string& name) const;
  json::Json status(const std::string& name) const { return read_json(status_file(name)); }

  // What the running mixer has logged so far, or the one stopped last.
  std::string log() const;
  // How many log lines carry exactly `message`.
  std::size_t logged(const std::string& message) const;

  // The mixer's threads by name, with how many carry each; how many sockets it holds.
  std::map<std::string, int> threads() const;
  int sockets() const;

  TempDir home_;
  JackServer jack_;
  std::uint16_t control_port_ = 0, broadcast_port_ = 0;
  std::unique_ptr<Process> mixer_;
  std::unique_ptr<ControlClient> client_;
  std::optional<std::string> token_;  // what the client's requests carry, set before start()
  std::string last_err_;              // the log of the mixer stopped last
};

}  // namespace vantle::test
