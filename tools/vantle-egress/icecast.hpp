// The Icecast source client: the one piece of glue ffmpeg does not give in a form fit
// for a service. ffmpeg can push to Icecast itself, but only with the password in its
// command line, which every user of the machine can read (and `systemctl status`
// shows); here the password comes from a file and only travels to the server.
// Icecast 2.4's protocol: an HTTP PUT of the mount with Basic authentication, answered
// "200 OK" before any audio, then the stream's bytes for as long as it lasts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "encoder.hpp"

namespace vantle::egress {

std::string base64(std::string_view bytes);

// The request head that opens `settings.mount` for a stream of `codec`.
std::string source_request(const IcecastSettings& settings, Codec codec);

// What the server's answer head says: nullopt when it took the source, else why not,
// in words an operator acts on. A head that is not HTTP says so.
std::optional<std::string> source_refusal(std::string_view answer);

// A source connection that Icecast has accepted.
class SourceConnection {
 public:
  // Connects (at most `timeout` for the connection and again for the answer), sends the
  // request and reads the answer. Throws Error with the reason.
  static SourceConnection open(const IcecastSettings& settings, Codec codec, std::chrono::milliseconds timeout);

  SourceConnection(SourceConnection&& other) noexcept;
  SourceConnection& operator=(SourceConnection&& other) noexcept;
  SourceConnection(const SourceConnection&) = delete;
  SourceConnection& operator=(const SourceConnection&) = delete;
  ~SourceConnection();

  // Sends all of `bytes`; a server that stops reading for 10 s counts as gone. Throws Error.
  void send(std::string_view bytes);
  // Readable only when the server closed the connection (or said something, which a
  // source is never told): the stream has ended on its side.
  int fd() const { return fd_; }

 private:
  explicit SourceConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vantle::egress
