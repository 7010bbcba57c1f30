// An Icecast 2 server for one test: a configuration of its own in the test's directory
// (a free port on 127.0.0.1, a source password, no burst of old audio for a new
// listener), started as a child and stopped at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vantle::test {

struct IcecastMount {
  std::string path;          // "/main.ogg"
  std::string content_type;  // what the source declared: "audio/ogg"
};

class IcecastServer {
 public:
  // What this machine lacks to run a server and pull streams from it (the program and
  // the Debian package it comes in); nullopt when icecast2 and ffmpeg are installed.
  static std::optional<std::string> unavailable();

  // Writes the configuration into `dir` and starts the server; returns once its status
  // page answers. Throws std::runtime_error when it does not come up.
  IcecastServer(const std::filesystem::path& dir, std::string source_password);
  ~IcecastServer();
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", what a source client is given.
  std::string server_url() const;
  // Where a listener pulls `mount` ("/main.ogg").
  std::string url(std::string_view mount) const;

  // The mount points a source feeds now, from the server's status page; empty while
  // none is live or the page does not answer.
  std::vector<IcecastMount> mounts() const;
  std::optional<IcecastMount> mount(std::string_view path) const;

  // What the server has logged (access and errors).
  std::string log() const;

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace vantle::test
