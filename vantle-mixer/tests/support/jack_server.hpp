// A private JACK server for one test: a name no other test uses meanwhile, 48 kHz, 256 frames,
// started and waited for, killed by its own pid at the end. By default a dummy jackd; or a
// headless PipeWire in a runtime directory of its own, whose JACK layer the clients reach
// through pw-jack (its driver is a timer, so no audio hardware and no session bus is needed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vantle::test {

class JackServer {
 public:
  enum class Kind { jackd, pipewire };

  // `period`: jackd's frames per cycle (PipeWire starts at 256, see force_period).
  explicit JackServer(Kind kind = Kind::jackd, std::uint32_t period = 256);
  ~JackServer();

  const std::string& name() const { return name_; }
  // What this machine lacks to run a server of this kind (the program and the Debian
  // package it comes in); nullopt when the server runs. Only PipeWire can be missing.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

  // `argv` as a client of this server runs it: under pw-jack on PipeWire, which points
  // the dynamic linker at PipeWire's libjack; unchanged on jackd.
  std::vector<std::string> client_command(std::vector<std::string> argv) const;

  // The environment that points JACK clients at this server.
  std::map<std::string, std::optional<std::string>> client_env() const;
  // Points the JACK clients this test process opens at this server (jackd only: the
  // test process is linked with jackd's libjack).
  void use_in_this_process() const;

  // Full port names as `jack_lsp` lists them.
  std::vector<std::string> ports() const;
  // `jack_lsp` with extra arguments, its output as lines.
  std::vector<std::string> lsp(const std::vector<std::string>& args) const;

  // Stops the server with `sig` (SIGKILL when it does not end within 5 s).
  void kill(int sig = 15);
  // Sends `sig` and returns at once: SIGSTOP freezes the server, SIGCONT resumes it.
  void signal(int sig);

  // Forces the period of a PipeWire server to `frames`, as a desktop's settings do while
  // clients run; 0 gives the choice back to the server.
  void force_period(std::uint32_t frames) const;

 private:
  void start_jackd();
  void start_pipewire();
  bool serves_clients() const;

  Kind kind_;
  std::uint32_t period_;
  std::string name_;
  int name_lock_ = -1;
  std::optional<std::string> unavailable_;
  std::unique_ptr<TempDir> runtime_dir_;  // PipeWire's socket and configuration
  std::unique_ptr<Process> server_;  // jackd or pipewire
};

}  // namespace vantle::test
