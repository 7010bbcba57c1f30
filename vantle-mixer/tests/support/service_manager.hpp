// A socket standing in for the service manager: it binds the AF_UNIX datagram address
// a program is given in NOTIFY_SOCKET and collects what the program tells it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vantle::test {

class ServiceManagerSocket {
 public:
  // Bound at `path`, or in the abstract namespace when `path` starts with "@".
  explicit ServiceManagerSocket(std::string address);
  ~ServiceManagerSocket();
  ServiceManagerSocket(const ServiceManagerSocket&) = delete;
  ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

  // What NOTIFY_SOCKET is to hold.
  const std::string& address() const { return address_; }

  // The next message, or nothing when none arrives within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message other than "WATCHDOG=1" and "STATUS=...": the lifecycle steps.
  std::optional<std::string> next_step(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string address_;
  int fd_ = -1;
};

// A name in the abstract namespace that no other test uses meanwhile.
std::string unique_abstract_address();

}  // namespace vantle::test
