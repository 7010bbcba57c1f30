/*
 * Sends JSON requests as single UDP datagrams to the control endpoint and matches the replies that
 * come back. Each exchange holds the mutex, drains stale replies left by earlier timed-out
 * exchanges, sends, then reads until a reply of the wanted kind arrives or the deadline passes.
 * receive gives nothing only on timeout or a failed read. A datagram from elsewhere, or one that
 * is not JSON, comes back as a null value, so the callers' loops skip it and keep waiting. tell
 * sends a trailing get_state so that the state reply marks the end of the request's answers.
 */
#include "web/control_link.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace vantle::web {

namespace {

// Replies are single datagrams; a scene of many channels can be long.
constexpr std::size_t kLargestReply = 65536;

}  // namespace

ControlLink::ControlLink(net::Endpoint control, std::optional<std::string> token)
    : control_(control), token_(std::move(token)), socket_(net::UdpSocket::create()) {
  // A wildcard address cannot be sent to, so the control plane is reached on this host's loopback
  // at the same port.
  if (control_.addr.sin_addr.s_addr == htonl(INADDR_ANY)) control_ = net::Endpoint::loopback(control_.port());
  const bool loopback = (ntohl(control_.addr.sin_addr.s_addr) >> 24) == 127;
  socket_.bind(loopback ? net::Endpoint::loopback(0) : net::Endpoint::any(0));
}

void ControlLink::send(json::Json request) {
  if (token_) request["token"] = *token_;
  const std::string text = request.dump();
  socket_.send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), control_);
}

std::optional<json::Json> ControlLink::receive(std::chrono::steady_clock::time_point deadline) {
  static thread_local std::vector<std::uint8_t> buffer(kLargestReply);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond left truncates to zero and also counts as none.
  if (left.count() <= 0) return std::nullopt;
  socket_.set_receive_timeout(static_cast<int>(left.count()));
  std::size_t length = 0;
  net::Endpoint from;
  Status error;
  if (socket_.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) return std::nullopt;
  // A null value rather than nothing: the caller's loop keeps waiting instead of ending.
  if (!(from == control_)) return json::Json();  // not the control plane: ignored
  try {
    return json::parse(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
  } catch (const std::exception&) {
    return json::Json();
  }
}

// Replies to earlier requests that came too late for their exchange.
void ControlLink::drain() {
  socket_.set_receive_timeout(1);
  std::array<std::uint8_t, 16> scrap;
  std::size_t length = 0;
  net::Endpoint from;
  Status error;
  // Up to 64 waiting datagrams are read, each with a 1 ms timeout, and thrown away; only their
  // arrival matters.
  for (int i = 0; i < 64 && socket_.receive(scrap, length, from, error) == net::UdpSocket::Received::kDatagram; ++i) {
  }
}

std::optional<json::Json> ControlLink::ask(json::Json request, const std::string& kind,
                                           std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  // Without draining, a late reply of the same kind from an earlier timed-out exchange would be
  // taken as this one's answer.
  drain();
  send(std::move(request));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The control thread answers in order: anything else is a late answer to another.
  while (auto reply = receive(deadline)) {
    if (reply->is_object() && reply->value("kind", "") == kind) return reply;
  }
  return std::nullopt;
}

std::optional<json::Json> ControlLink::tell(json::Json request, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  drain();
  send(std::move(request));
  // A following "get_state" marks the end: its answer comes after any answer to this.
  send(json::Json{{"op", "get_state"}});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<json::Json> answer;
  while (auto reply = receive(deadline)) {
    if (!reply->is_object()) continue;
    if (reply->value("kind", "") == "state") {
      // No error reply came before the state reply, so the answer is the state, wrapped so callers
      // can tell it from an error.
      if (!answer) answer = json::Json{{"kind", "state"}, {"state", *reply}};
      return answer;
    }
    if (reply->value("kind", "") == "error") answer = *reply;
  }
  return std::nullopt;
}

}  // namespace vantle::web
