#include "support/jack_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vantle::test {

namespace {

// JACK keeps a machine-wide table of at most eight servers, and an entry is only
// reclaimed by a server of the same name. Test servers therefore take their names
// from a small pool, each guarded by a lock file, so a test that dies without
// stopping its server never uses up the table.
constexpr int kNamePool = 4;

int claim_name(std::string& name) {
  for (;;) {
    for (int k = 0; k < kNamePool; ++k) {
      const std::string lock = "/tmp/vantle-test-jack-" + std::to_string(k) + ".lock";
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        name = "vantle-test-" + std::to_string(k);
        return fd;
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// What the headless PipeWire needs, and the Debian package each comes in.
constexpr std::pair<const char*, const char*> kPipeWirePrograms[] = {
    {"pipewire", "pipewire-bin"}, {"pw-metadata", "pipewire-bin"}, {"pw-jack", "pipewire-jack"}};

// The core daemon alone, with no session manager: the native protocol, the nodes and
// links JACK clients make, and a timer driver ("Dummy-Driver") that runs the graph at
// 48 kHz without audio hardware. The period starts at 256 frames and may be anything
// from 16 to 8192, as on a desktop.
std::string pipewire_conf(const std::string& name) {
  return "context.properties = {\n"
         "  core.daemon = true\n"
         "  core.name = " + name + "\n"
         "  default.clock.rate = 48000\n"
         "  default.clock.quantum = 256\n"
         "  default.clock.min-quantum = 16\n"
         "  default.clock.max-quantum = 8192\n"
         "}\n"
         "context.spa-libs = { support.* = support/libspa-support }\n"
         "context.modules = [\n"
         "  { name = libpipewire-module-protocol-native }\n"
         "  { name = libpipewire-module-metadata }\n"
         "  { name = libpipewire-module-spa-node-factory }\n"
         "  { name = libpipewire-module-client-node }\n"
         "  { name = libpipewire-module-access }\n"  // clients wait for permissions without it
         "  { name = libpipewire-module-link-factory }\n"
         "]\n"
         "context.objects = [\n"
         "  { factory = metadata args = { metadata.name = default } }\n"
         "  { factory = spa-node-factory\n"
         "    args = { factory.name = support.node.driver node.name = Dummy-Driver\n"
         "             node.group = pipewire.dummy priority.driver = 20000 } }\n"
         "]\n";
}

}  // namespace

JackServer::JackServer(Kind kind, std::uint32_t period) : kind_(kind), period_(period) {
  if (kind_ == Kind::pipewire) {
    start_pipewire();
    return;
  }
  name_lock_ = claim_name(name_);
  try {
    start_jackd();
  } catch (...) {
    ::close(name_lock_);
    throw;
  }
}

void JackServer::start_jackd() {
  // A server left running under this name by a test process that died is ours to end.
  // pkill only sends the signal: wait until that server is gone, or the new one would
  // find it still active.
  const std::string leftover = "^jackd --no-realtime -n " + name_ + " ";
  Process::run({{"pkill", "-KILL", "-f", leftover}, {}, ""}, std::chrono::seconds(5));
  for (int i = 0; i < 100; ++i) {
    if (Process::run({{"pgrep", "-f", leftover}, {}, ""}, std::chrono::seconds(5)).status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  ProcessOptions jackd;
  jackd.argv = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", std::to_string(period_)};
  jackd.env = client_env();
  jackd.env["JACK_NO_AUDIO_RESERVATION"] = "1";
  server_ = std::make_unique<Process>(std::move(jackd));

  // A client may meet what a killed server of the same name left behind before the
  // new one has replaced it; such a refusal is worth another try while jackd runs.
  std::string output;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ProcessOptions wait;
    wait.argv = {"jack_wait", "-s", name_, "-w", "-t", "5"};
    wait.env = client_env();
    auto result = Process::run(std::move(wait), std::chrono::seconds(10));
    if (result.status == 0 && result.out.find("server is available") != std::string::npos && serves_clients()) return;
    output += result.out;
    if (server_->wait(std::chrono::milliseconds(200))) break;  // jackd itself gave up
  }
  throw std::runtime_error("jack server " + name_ + " did not start: " + output + server_->err());
}

// jack_wait can already see a server that a new client still cannot join (the entry
// of a killed server of the same name is being replaced): only a listing of the new
// server's own ports says it serves clients.
bool JackServer::serves_clients() const {
  for (int i = 0; i < 50; ++i) {
    for (const auto& port : ports()) {
      if (port == "system:playback_1") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void JackServer::start_pipewire() {
  for (const auto& [program, package] : kPipeWirePrograms) {
    if (!on_path(program)) {
      unavailable_ = std::string(program) + " is not installed (Debian package " + package + ")";
      return;
    }
  }
  // The server lives in a runtime directory of its own under a socket name of its own,
  // so it neither meets nor disturbs a PipeWire the machine may run. No server name
  // pool is needed: PipeWire keeps no machine-wide table.
  name_ = "vantle-test-pw";
  runtime_dir_ = std::make_unique<TempDir>("vantle-pipewire");
  const auto conf = runtime_dir_->path() / "vantle-test.conf";
  std::ofstream(conf) << pipewire_conf(name_);

  ProcessOptions pipewire;
  pipewire.argv = {"pipewire", "-c", conf.string()};
  pipewire.env = client_env();
  server_ = std::make_unique<Process>(std::move(pipewire));
  // A JACK client of a PipeWire whose graph has no driver waits for ever: each look is
  // cut short.
  for (int i = 0; i < 20; ++i) {
    ProcessOptions probe;
    probe.argv = client_command({"jack_lsp", "-s", name_});
    probe.env = client_env();
    if (Process::run(std::move(probe), std::chrono::seconds(2)).status == 0) return;
    if (server_->wait(std::chrono::milliseconds(100))) break;  // pipewire itself gave up
  }
  throw std::runtime_error("pipewire " + name_ + " did not start: " + server_->err());
}

JackServer::~JackServer() {
  kill();
  if (name_lock_ >= 0) ::close(name_lock_);
}

void JackServer::kill(int sig) {
  if (!server_) return;
  server_->signal(sig);
  if (!server_->wait(std::chrono::seconds(5))) {
    server_->signal(SIGKILL);
    server_->wait(std::chrono::seconds(5));
  }
  server_.reset();
}

void JackServer::signal(int sig) {
  if (server_) server_->signal(sig);
}

std::map<std::string, std::optional<std::string>> JackServer::client_env() const {
  if (kind_ == Kind::pipewire) {
    // PipeWire's libjack finds the server by these two; it does not read the JACK ones.
    return {{"PIPEWIRE_RUNTIME_DIR", runtime_dir_ ? runtime_dir_->path().string() : ""},
            {"PIPEWIRE_REMOTE", name_},
            {"JACK_DEFAULT_SERVER", name_},
            {"JACK_NO_START_SERVER", "1"}};
  }
  return {{"JACK_DEFAULT_SERVER", name_}, {"JACK_NO_START_SERVER", "1"}};
}

std::vector<std::string> JackServer::client_command(std::vector<std::string> argv) const {
  if (kind_ == Kind::pipewire) argv.insert(argv.begin(), "pw-jack");
  return argv;
}

void JackServer::force_period(std::uint32_t frames) const {
  ProcessOptions options;
  options.argv = {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)};
  options.env = client_env();
  auto result = Process::run(std::move(options), std::chrono::seconds(10));
  if (result.status != 0) throw std::runtime_error("pw-metadata failed: " + result.out + result.err);
}

void JackServer::use_in_this_process() const {
  for (const auto& [key, value] : client_env()) {
    if (value) {
      ::setenv(key.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  }
}

std::vector<std::string> JackServer::lsp(const std::vector<std::string>& args) const {
  ProcessOptions options;
  options.argv = client_command({"jack_lsp", "-s", name_});
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = client_env();
  return lines_of(Process::run(std::move(options), std::chrono::seconds(10)).out);
}

std::vector<std::string> JackServer::ports() const { return lsp({}); }

}  // namespace vantle::test
