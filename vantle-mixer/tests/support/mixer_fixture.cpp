/*
 * Starts and drives the real mixer binary for end-to-end tests. mixer_options builds a command
 * line with a private home and a scrubbed environment, and use_jack points it at the fixture's
 * JackServer. MixerTest::start writes the runtime file, spawns the process and blocks until the
 * control plane has both logged that it listens and answered a get_config request. stop and ended
 * keep the process's stderr in last_err_ before dropping the process and client, so log() and
 * logged() still work afterwards. threads and sockets read /proc and need a running mixer.
 */
#include "support/mixer_fixture.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "support/programs.hpp"
#include "util/udp.hpp"

namespace vantle::test {

using namespace std::chrono_literals;

ProcessOptions mixer_options(const std::filesystem::path& home, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {mixer_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Variables mapped to nullopt are removed from the child's environment, so settings of the shell
  // running the tests cannot reach the mixer; the sidecar directory is where status_file() looks.
  options.env = {{"HOME", home.string()},  {"VANTLE_LOG", std::nullopt}, {"VANTLE_LOG_STYLE", "never"},
                 {"VANTLE_SIDECAR_DIR", (home / "sidecars").string()},
                 {"STATE_DIR", std::nullopt}, {"CONFIG", std::nullopt},   {"NO_CONFIG", std::nullopt}, {"RESTORE_SCENE", std::nullopt},
                 {"JACK_NAME", std::nullopt}, {"CONTROL_PORT", std::nullopt}, {"CONTROL_BIND", std::nullopt},
                 {"BROADCAST_PORT", std::nullopt}, {"CONTROL_TOKEN_FILE", std::nullopt}, {"HTTP_PORT", std::nullopt},
                 {"HTTP_BIND", std::nullopt}};
  return options;
}

std::vector<std::string> with_own_ports(std::vector<std::string> args) {
  // Each option gets its own port from free_udp_port, chosen at call time and appended after the
  // given args.
  for (const char* option : {"--control-port", "--broadcast-port"}) {
    args.insert(args.end(), {option, std::to_string(free_udp_port())});
  }
  return args;
}

// The server's variables are written over options.env, so they win on a clash. With no server, the
// default server name is one that does not exist and JACK autostart is off, so the client fails
// instead of starting a server.
void use_jack(ProcessOptions& options, const JackServer* server) {
  if (server != nullptr) {
    for (const auto& [k, v] : server->client_env()) options.env[k] = v;
    options.argv = server->client_command(std::move(options.argv));
  } else {
    options.env["JACK_DEFAULT_SERVER"] = "vantle-no-such-server";
    options.env["JACK_NO_START_SERVER"] = "1";
  }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Parent directories are made first, so a runtime file can go into a fresh home.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json::Json read_json(const std::filesystem::path& path) {
  // Any exception from parsing, an empty string included, becomes a null value.
  try {
    return json::parse(read_file(path));
  } catch (const std::exception&) {
    return json::Json();
  }
}

std::vector<std::string> log_messages(const std::string& err) {
  std::vector<std::string> messages;
  for (const auto& line : lines_of(err)) {
    auto close = line.find("] ");
    // A line counts only when it starts with '[' and holds "] "; its message follows the first "]
    // ", so "[t INFO desk] up" gives "up".
    if (!line.empty() && line.front() == '[' && close != std::string::npos) messages.push_back(line.substr(close + 2));
  }
  return messages;
}

// Both ports are picked once per fixture, so config() and port_args() give every mixer of the test
// the same pair.
MixerTest::MixerTest(JackServer::Kind server)
    : jack_(server), control_port_(free_udp_port()), broadcast_port_(free_udp_port()) {}

MixerConfig MixerTest::config(const std::string& jack_name) const {
  return std::move(
      MixerConfig().state_files_in(home_.path()).jack_name(jack_name).control_port(control_port_).broadcast_port(
          broadcast_port_));
}

std::vector<std::string> MixerTest::port_args() const {
  return {"--control-port", std::to_string(control_port_), "--broadcast-port", std::to_string(broadcast_port_)};
}

void MixerTest::start(const MixerConfig& initial, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  // The file is written before the process starts, and start_stored launches on whatever it then
  // holds.
  write_file(runtime_file(), initial.text());
  start_stored(args, env);
}

void MixerTest::start_stored(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  auto with_env = options(args);
  // Entries of env overwrite those of options(), the JACK server's included.
  for (const auto& [name, value] : env) with_env.env[name] = value;
  mixer_ = std::make_unique<Process>(std::move(with_env));
  // Readiness takes two steps: the log line shows the listener is up, and the get_config request
  // shows it answers; either failure throws with the mixer's stderr.
  if (!mixer_->wait_for_err("control plane listening", 20s)) throw std::runtime_error("no mixer: " + mixer_->err());
  client_ = std::make_unique<ControlClient>(control_port_);
  // The token is set before the first request, so that request already carries it.
  client_->set_token(token_);
  if (client_->request_until_answered({{"op", "get_config"}}).is_null()) {
    throw std::runtime_error("the mixer does not answer: " + mixer_->err());
  }
}

void MixerTest::stop() {
  if (!mixer_) return;
  mixer_->signal(SIGINT);
  // A nonzero or missing status fails the test without throwing, so the log is still kept; a mixer
  // still running is killed by the Process destructor on reset.
  EXPECT_EQ(mixer_->wait(10s), 0) << mixer_->err();
  last_err_ = mixer_->err();
  mixer_.reset();
  client_.reset();
}

std::optional<int> MixerTest::ended(std::chrono::milliseconds timeout) {
  if (!mixer_) return std::nullopt;
  // Only an ended mixer is let go; on timeout the process and client stay, for another wait or
  // stop().
  const auto status = mixer_->wait(timeout);
  if (status) {
    last_err_ = mixer_->err();
    mixer_.reset();
    client_.reset();
  }
  return status;
}

// Same home and JACK server, but ports come only from args or the configuration, so a second mixer
// needs its own.
ProcessOptions MixerTest::options(const std::vector<std::string>& args) const {
  auto options = mixer_options(home_.path(), args);
  use_jack(options, &jack_);
  return options;
}

json::Json MixerTest::reload(const MixerConfig& candidate) {
  // Sent once with a 15 s limit, not repeated until answered.
  return client_->request({{"op", "reload_config"}, {"config", candidate.json()}}, 15s);
}

json::Json MixerTest::state() { return client_->request_until_answered({{"op", "get_state"}}); }

std::filesystem::path MixerTest::runtime_file() const {
  return home_.path() / "mixer-state" / "runtime-config.json";
}

std::filesystem::path MixerTest::status_file(const std::string& name) const { return home_.path() / "sidecars" / name; }

// The live stderr while a mixer runs, else the one kept by stop() or ended().
std::string MixerTest::log() const { return mixer_ ? mixer_->err() : last_err_; }

std::size_t MixerTest::logged(const std::string& message) const {
  const auto messages = log_messages(log());
  // Whole messages are compared, so a line that merely contains `message` is not counted.
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

std::map<std::string, int> MixerTest::threads() const {
  std::map<std::string, int> count;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(mixer_->pid()) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const auto name = read_file(task.path() / "comm");
    // Each comm file ends in a line feed, cut before the name is counted.
    ++count[name.substr(0, name.find('\n'))];
  }
  return count;
}

int MixerTest::sockets() const {
  int sockets = 0;
  const auto fds = std::filesystem::path("/proc") / std::to_string(mixer_->pid()) / "fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(fd.path(), error);
    // Only links whose target starts with "socket:" count; an fd closed between listing and
    // reading fails read_symlink and is skipped.
    sockets += !error && target.string().rfind("socket:", 0) == 0;
  }
  return sockets;
}

}  // namespace vantle::test
