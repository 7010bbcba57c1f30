/*
 * Talks to one mixer over a connected UDP socket and waits, until a deadline, for replies of
 * chosen kinds. with_token splices a token member into the request text without parsing it again,
 * so the rest of the request keeps its bytes; send uses it whenever the Link holds a token. await
 * polls in bounded slices. It skips datagrams from other addresses, text that is not JSON,
 * non-objects and objects without a string "kind", and returns the first reply whose kind is
 * wanted.
 */
#include "link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "util/error.hpp"

namespace vantle::ctl {

namespace {

// The largest UDP datagram: a reply is never cut.
constexpr std::size_t kMaxDatagram = 65536;

// The whitespace that JSON allows between tokens.
constexpr std::string_view kWhitespace = " \t\r\n";

}  // namespace

// For " {\"op\":\"x\"}" with token t the result is " {\"token\":\"t\",\"op\":\"x\"}". For "{ }" no
// comma is added, giving "{\"token\":\"t\" }".
std::string with_token(std::string_view request, std::string_view token) {
  const auto open = request.find_first_not_of(kWhitespace);
  if (open == std::string_view::npos || request[open] != '{') return std::string(request);
  const auto next = request.find_first_not_of(kWhitespace, open + 1);
  const bool empty = next != std::string_view::npos && request[next] == '}';
  std::string out(request.substr(0, open + 1));
  out += "\"token\":";
  // With the replace handler, invalid UTF-8 in the token is replaced rather than making the dump
  // throw.
  out += json::Json(std::string(token)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  if (!empty) out += ',';
  out += request.substr(open + 1);
  return out;
}

Link::Link(const net::Endpoint& mixer, std::optional<std::string> token) : mixer_(mixer), token_(std::move(token)) {
  // with_context names the failing step in the thrown Error.
  socket_ = with_context("creating a UDP socket", [] { return net::UdpSocket::create(); });
  // Connected, the system drops datagrams from anyone else and reports a port
  // nobody listens on (ICMP unreachable) instead of leaving us to time out.
  with_context("connecting to " + mixer.to_string(), [&] {
    if (::connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&mixer_.addr), sizeof mixer_.addr) != 0) {
      throw Error::from_os(errno);
    }
  });
}

void Link::send(std::string_view bytes) {
  if (token_) {
    send_as_is(with_token(bytes, *token_));
  } else {
    send_as_is(bytes);
  }
}

void Link::send_as_is(std::string_view bytes) {
  if (auto failure = socket_.send_to(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mixer_)) {
    throw failure->context("sending to " + mixer_.to_string());
  }
}

std::optional<Reply> Link::await(const std::vector<std::string>& kinds, Clock::time_point deadline,
                                 bool accept_empty) {
  // Sized for the largest datagram and allocated once per call, then reused on every pass.
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    // Rounding up means 0.3 ms left counts as 1 ms, so the loop does not give up before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{socket_.fd(), POLLIN, 0};
    // A poll never waits more than 60 s at a time; the time left is worked out again on each pass.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    // An interrupted poll (EINTR) is retried; any other failure ends the wait.
    if (ready < 0 && errno != EINTR) throw Error::from_os(errno).context("no reply from " + mixer_.to_string());
    if (ready <= 0) continue;

    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    switch (socket_.receive(buffer, length, from, error)) {
      case net::UdpSocket::Received::kNothing:
        continue;
      case net::UdpSocket::Received::kError:
        throw error->context("no reply from " + mixer_.to_string());
      case net::UdpSocket::Received::kDatagram:
        break;
    }
    // A connected socket already filters by sender, and this check is a second guard.
    if (!(from == mixer_)) continue;

    Reply reply;
    reply.text.assign(reinterpret_cast<const char*>(buffer.data()), length);
    // An empty datagram has no kind and a null value.
    if (reply.text.empty()) {
      if (accept_empty) return reply;
      continue;
    }
    try {
      // The depth limit of 512 is passed to the parser; a datagram it refuses is skipped like any
      // other stray.
      reply.value = json::parse(reply.text, 512);
    } catch (const Error&) {
      continue;  // not an answer to us
    }
    if (!reply.value.is_object()) continue;
    auto kind = reply.value.find("kind");
    if (kind == reply.value.end() || !kind->is_string()) continue;
    reply.kind = kind->get<std::string>();
    // An empty `kinds` accepts the first object with any string kind.
    if (kinds.empty() || std::find(kinds.begin(), kinds.end(), reply.kind) != kinds.end()) return reply;
  }
}

}  // namespace vantle::ctl
