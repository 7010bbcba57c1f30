/*
 * Stands in for the service manager's notification socket. The constructor binds an AF_UNIX
 * datagram socket either to a filesystem path or to an abstract name, and the destructor closes it
 * and removes any path file. next waits for one datagram with poll and returns it. next_step calls
 * next repeatedly against a single overall deadline and drops the watchdog and status chatter.
 * unique_abstract_address builds names from the process id and a process-wide counter, so parallel
 * tests do not collide.
 */
#include "support/service_manager.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace vantle::test {

ServiceManagerSocket::ServiceManagerSocket(std::string address) : address_(std::move(address)) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL of a path, so the name needs at least one free
  // byte; an empty name is refused before front() is read below.
  if (address_.empty() || address_.size() >= sizeof(local.sun_path)) throw std::runtime_error("bad address");
  std::memcpy(local.sun_path, address_.data(), address_.size());
  const bool abstract = address_.front() == '@';
  // An abstract name is marked by a leading NUL in place of the '@'; the rest of the name is
  // copied unchanged.
  if (abstract) local.sun_path[0] = '\0';
  // An abstract name's length is counted exactly, because any extra NUL would become part of the
  // name; a path adds one for its NUL, which local{} already zeroed. For example, "@ab" gives
  // offsetof + 3 and "/tmp/s" gives offsetof + 7.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // errno comes from whichever of socket or bind failed.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
    throw std::runtime_error("binding " + address_ + ": " + std::strerror(errno));
  }
}

ServiceManagerSocket::~ServiceManagerSocket() {
  if (fd_ >= 0) ::close(fd_);
  // Only a path-bound socket leaves a file behind; an abstract name disappears with the socket.
  if (!address_.empty() && address_.front() != '@') ::unlink(address_.c_str());
}

std::optional<std::string> ServiceManagerSocket::next(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both come back as nothing.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // recv truncates a datagram longer than this buffer to 4096 bytes.
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> ServiceManagerSocket::next_step(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on each pass, so skipped messages do not stretch the total
    // wait beyond `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    // rfind at position 0 is a prefix test: any message starting with "STATUS=" is skipped.
    if (*message != "WATCHDOG=1" && message->rfind("STATUS=", 0) != 0) return message;
  }
}

std::string unique_abstract_address() {
  // The pid separates concurrent test processes, and the atomic counter separates calls within a
  // process, including calls from several threads.
  static std::atomic<int> serial{0};
  return "@vantle-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

}  // namespace vantle::test
