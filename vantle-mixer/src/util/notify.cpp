/*
 * Sends service-manager notifications as single datagrams on an AF_UNIX socket, and reads the
 * watchdog settings from the environment. The constructor checks the address once, builds the
 * socket address and opens the datagram socket. Any problem found there is stored in unusable_ and
 * returned by every later send. A send failure is logged only the first time, tracked by warned_.
 * The source of a move keeps an empty address, so it is disabled and sends nothing.
 */
#include "util/notify.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/log.hpp"

namespace vantle::notify {

namespace {

// Looked up on the first call only; later calls reuse the same reference.
spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer");
  return instance;
}

// Unset and empty variables both give null, so callers handle them as one case.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// A whole decimal number, nothing else around it.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars fails on empty text, a sign, leading spaces or overflow; the end check rejects
  // trailing bytes, so "30000000x" gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Notifier::Notifier(std::string_view address) : address_text_(address) {
  // Leaves address_text_ empty and fd_ at -1, so enabled() is false and send returns at once.
  if (address.empty()) return;
  address_.sun_family = AF_UNIX;
  // Abstract names are not terminated: the length says where they end. Paths are.
  const bool abstract = address.front() == '@';
  // A path needs one byte for its terminating NUL; an abstract name may fill the whole field.
  const std::size_t room = sizeof(address_.sun_path) - (abstract ? 0 : 1);
  // address_text_ stays set on this failure, so enabled() is true and each send returns unusable_.
  if (address.size() > room || (!abstract && address.front() != '/')) {
    unusable_ = Error("not an absolute socket path or abstract name of at most " + std::to_string(room) + " bytes");
    return;
  }
  // address_ is zero-initialized, so the byte after a copied path is already its terminator.
  std::memcpy(address_.sun_path, address.data(), address.size());
  // The kernel marks an abstract name by a leading NUL in place of '@', so "@vantle" becomes
  // "\0vantle" with a length of offset plus 7.
  if (abstract) address_.sun_path[0] = '\0';
  address_length_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The address stays set, so send reports this reason instead of sending.
  if (fd_ < 0) unusable_ = Error::from_os(errno).context("creating a datagram socket");
}

Notifier Notifier::from_environment() {
  const char* address = variable(kSocketVariable);
  return Notifier(address != nullptr ? std::string_view(address) : std::string_view());
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

Notifier::Notifier(Notifier&& other) noexcept
    : address_text_(std::move(other.address_text_)),
      fd_(std::exchange(other.fd_, -1)),
      address_(other.address_),
      address_length_(other.address_length_),
      unusable_(std::move(other.unusable_)),
      warned_(other.warned_) {
  // An empty text disables the source, so a send on it does nothing; its fd_ is already -1.
  other.address_text_.clear();
}

Notifier& Notifier::operator=(Notifier&& other) noexcept {
  if (this != &other) {
    // Closes this object's own socket before taking the other's, so it is not left open.
    if (fd_ >= 0) ::close(fd_);
    address_text_ = std::exchange(other.address_text_, {});
    fd_ = std::exchange(other.fd_, -1);
    address_ = other.address_;
    address_length_ = other.address_length_;
    unusable_ = std::move(other.unusable_);
    warned_ = other.warned_;
  }
  return *this;
}

Status Notifier::send(std::string_view message) {
  if (!enabled()) return std::nullopt;
  // A copy, so the stored reason stays for later calls.
  Status failure = unusable_;
  if (!failure) {
    for (;;) {
      const ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&address_), address_length_);
      if (sent >= 0) return std::nullopt;
      // Only an interrupted call is retried; errno is read just below, before anything else can
      // change it.
      if (errno != EINTR) break;
    }
    failure = Error::from_os(errno);
  }
  // The first failure of either kind is logged; after that they are only returned.
  if (!warned_) {
    warned_ = true;
    logger().warn("service manager notification to {} failed: {}", address_text_, failure->joined());
  }
  return failure;
}

std::optional<std::chrono::microseconds> watchdog_interval_from_environment() {
  const char* usec = variable("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  // A WATCHDOG_PID that is not a number or names another process gives nothing; unset or empty
  // lets the interval through.
  if (const char* pid = variable("WATCHDOG_PID")) {
    const auto named = decimal(pid);
    if (!named || *named != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  const auto interval = decimal(usec);
  // Zero is rejected, and so is anything above INT64_MAX, which keeps the count within a signed
  // 64-bit value.
  if (!interval || *interval == 0 || *interval > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return std::chrono::microseconds(*interval);
}

std::uint64_t monotonic_usec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // For example 12 s and 345678901 ns give 12000000 + 345678 = 12345678 µs.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace vantle::notify
