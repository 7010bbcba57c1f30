// One conversation with a mixer's control port: requests go out from one fresh
// socket, and what comes back is taken from the mixer's address only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/udp.hpp"

namespace vantle::ctl {

using Clock = std::chrono::steady_clock;

struct Reply {
  std::string text;  // the datagram as received
  json::Json value;  // parsed; null for an empty datagram
  std::string kind;  // its "kind", "" for an empty datagram
};

// `request` with a first member "token" holding `token`, the rest byte for byte as it
// stands; a text that is not a JSON object is left as it is.
std::string with_token(std::string_view request, std::string_view token);

class Link {
 public:
  // With a token, every request sent carries it. Throws Error naming the step.
  explicit Link(const net::Endpoint& mixer, std::optional<std::string> token = std::nullopt);

  const net::Endpoint& mixer() const { return mixer_; }

  // Sends a request, with the token when there is one. Throws Error with the
  // system's reason.
  void send(std::string_view bytes);
  // Sends the bytes as they stand (a request that names its own token).
  void send_as_is(std::string_view bytes);

  // The next datagram from the mixer that is a JSON object whose "kind" is one of
  // `kinds` (any kind when empty), or an empty datagram when `accept_empty` (the
  // mixer's answer when a reply cannot be written). Nothing once `deadline` has
  // passed. Throws Error when the system reports that nobody listens there.
  std::optional<Reply> await(const std::vector<std::string>& kinds, Clock::time_point deadline,
                             bool accept_empty = false);

 private:
  net::Endpoint mixer_;
  std::optional<std::string> token_;
  net::UdpSocket socket_;
};

}  // namespace vantle::ctl
