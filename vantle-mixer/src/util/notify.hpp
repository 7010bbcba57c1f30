// Messages to the service manager ("READY=1", "STATUS=...", "WATCHDOG=1"...): one
// datagram each on the AF_UNIX socket that NOTIFY_SOCKET names. Written here instead
// of linking libsystemd because the protocol is one sendto on a path given by the
// environment, and the mixer then runs the same with or without systemd's libraries.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vantle::notify {

inline constexpr const char* kSocketVariable = "NOTIFY_SOCKET";

// Not thread-safe: one thread owns it (in the mixer, the main thread).
class Notifier {
 public:
  // Sends nothing.
  Notifier() = default;
  // To `address`: a file system path, or with a leading "@" a name in the abstract
  // namespace. Empty: sends nothing.
  explicit Notifier(std::string_view address);
  // To the socket NOTIFY_SOCKET names; sends nothing when it is unset or empty.
  static Notifier from_environment();

  ~Notifier();
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Whether there is a service manager to tell.
  bool enabled() const { return !address_text_.empty(); }

  // Sends `message` ("KEY=value" lines) as one datagram. The service manager is a
  // listener, never a master: the first failure is logged as a warning ("service
  // manager notification to {} failed: {}"), later ones quietly, and the mixer goes
  // on either way. Returns the failure for callers that want it.
  Status send(std::string_view message);

 private:
  std::string address_text_;  // as given, for the warning
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
  Status unusable_;  // why `address_text_` cannot be sent to at all
  bool warned_ = false;
};

// The watchdog interval the service manager asks for: WATCHDOG_USEC when it is a
// positive number of microseconds and WATCHDOG_PID is unset, empty or this process's
// id (the variables may have been inherited from a parent they were meant for).
std::optional<std::chrono::microseconds> watchdog_interval_from_environment();

// CLOCK_MONOTONIC in microseconds, as "MONOTONIC_USEC=" carries it with "RELOADING=1".
std::uint64_t monotonic_usec();

}  // namespace vantle::notify
