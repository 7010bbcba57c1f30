/*
 * IPv4 UDP helpers. Endpoint holds a sockaddr_in in network byte order. It is built from a port,
 * parsed from "a.b.c.d:port", printed, and compared on address and port only. split_host_port and
 * resolve turn configured text into an Endpoint, and resolve tries a literal address before asking
 * getaddrinfo. UdpSocket owns one descriptor and closes it on destruction or when a move replaces
 * it. Its setup methods throw Error with errno, while receive and send_to report through their
 * results and retry interrupted calls. bind_owned binds without reuse and falls back to reuse only
 * when a socket of this process already holds the address.
 */
#include "util/udp.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/error.hpp"

namespace vantle::net {

namespace {

// Reads errno when it throws, so it must follow the failing system call directly.
[[noreturn]] void fail() { throw Error::from_os(errno); }

// Whether an IPv4 datagram socket of this process is bound where it keeps `local`
// from binding without reuse: the same port on the same address, or either of the
// two on every address. Asks the system about each open descriptor, so nothing has
// to keep a record of what was bound.
bool held_by_this_process(const Endpoint& local) {
  DIR* dir = ::opendir("/proc/self/fd");
  // Without /proc the answer is false, so bind_owned rethrows the "address in use" error.
  if (dir == nullptr) return false;
  // Both values stay in network byte order, so they compare directly with s_addr.
  const in_addr_t any = htonl(INADDR_ANY);
  const in_addr_t wanted = local.addr.sin_addr.s_addr;
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    // Entries such as "." and ".." fail to parse and are skipped, as is the descriptor reading the
    // directory itself.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t length = sizeof type;
    // Descriptors that are not sockets fail here, so files and pipes are skipped.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in bound{};
    length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET) continue;
    const in_addr_t address = bound.sin_addr.s_addr;
    if (bound.sin_port == local.addr.sin_port && (address == wanted || address == any || wanted == any)) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace

Endpoint Endpoint::any(std::uint16_t port) {
  Endpoint e;
  e.addr.sin_family = AF_INET;
  e.addr.sin_addr.s_addr = htonl(INADDR_ANY);
  e.addr.sin_port = htons(port);
  return e;
}

Endpoint Endpoint::loopback(std::uint16_t port) {
  Endpoint e = any(port);
  e.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return e;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Rejects empty or non-numeric port text such as "90a", and values above 65535; port 0 passes
  // here.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535) {
    return std::nullopt;
  }
  Endpoint e = any(static_cast<std::uint16_t>(port));
  // inet_pton takes dotted IPv4 only, so host names give nothing.
  if (::inet_pton(AF_INET, host.c_str(), &e.addr.sin_addr) != 1) return std::nullopt;
  return e;
}

std::uint16_t Endpoint::port() const { return ntohs(addr.sin_port); }

std::string Endpoint::to_string() const {
  // Zeroed first, so the address part is empty if inet_ntop writes nothing.
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(port());
}

// Family and padding are not compared.
bool Endpoint::operator==(const Endpoint& other) const {
  return addr.sin_addr.s_addr == other.addr.sin_addr.s_addr && addr.sin_port == other.addr.sin_port;
}

bool address_in_use(const Endpoint& local) {
  // The probe closes when this returns, so the port is not held afterwards.
  UdpSocket probe = UdpSocket::create();
  // errno is tested inside the return expression, before the probe closes; a successful bind
  // answers false.
  return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&local.addr), sizeof local.addr) != 0 &&
         errno == EADDRINUSE;
}

// "host:port" split at the last colon; nothing when the form or the port is wrong.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
  const auto colon = text.rfind(':');
  // colon == 0 rejects an empty host such as ":9000".
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string_view port_text = std::string_view(text).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Unlike Endpoint::parse, port 0 is rejected here, and "mixer.local:70000" gives nothing.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

// An IPv4 address, looking host names up.
Endpoint resolve(const std::string& host, std::uint16_t port) {
  // A literal address never reaches the resolver; the port is joined back on because parse wants
  // the "host:port" form.
  if (auto literal = Endpoint::parse(host + ":" + std::to_string(port))) return *literal;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr) {
    // gai_strerror is called only for a real error code; an empty result is reported as "no IPv4
    // address".
    throw Error(rc != 0 ? ::gai_strerror(rc) : "no IPv4 address").context("resolving " + host);
  }
  Endpoint e = Endpoint::any(port);
  // Only the first result is used; the AF_INET hint makes ai_addr a sockaddr_in.
  e.addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return e;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is set to -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UdpSocket UdpSocket::create() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail();
  return UdpSocket(fd);
}

void UdpSocket::set_reuse_address() {
  int one = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail();
}

void UdpSocket::bind(const Endpoint& local) {
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local.addr), sizeof local.addr) != 0) fail();
}

void UdpSocket::bind_owned(const Endpoint& local) {
  // The first try is without reuse, so a socket of another process makes it fail.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local.addr), sizeof local.addr) != 0) {
    // Port 0 never conflicts; anything but a held address is the caller's to report.
    const int error = errno;
    if (error != EADDRINUSE || !held_by_this_process(local)) throw Error::from_os(error);
    // Beside this process's own socket, reuse is turned on and the bind tried again; if that fails
    // too, bind throws.
    set_reuse_address();
    bind(local);
    return;
  }
  // Reuse is set after binding, so a later socket of this process can bind beside this one.
  set_reuse_address();
}

void UdpSocket::set_nonblocking() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail();
}

void UdpSocket::set_receive_timeout(int milliseconds) {
  // 2500 ms becomes 2 s and 500000 µs; 0 leaves receives without a time limit.
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) fail();
}

void UdpSocket::request_buffers(int receive_bytes, int send_bytes) {
  // The forcing options pass the system's cap but need privileges; fall back quietly.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes, sizeof receive_bytes) != 0) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  }
  // The send buffer gets the same fallback; the result of the fallback call is ignored.
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &send_bytes, sizeof send_bytes) != 0) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
  }
}

Endpoint UdpSocket::local_endpoint() const {
  Endpoint e;
  socklen_t len = sizeof e.addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&e.addr), &len);
  return e;
}

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> buffer, std::size_t& length, Endpoint& from,
                                       Status& failure) {
  for (;;) {
    // Reset on each pass because recvfrom overwrites it.
    socklen_t len = sizeof from.addr;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from.addr), &len);
    if (n >= 0) {
      // A datagram longer than the buffer is cut, and length counts only the bytes kept.
      length = static_cast<std::size_t>(n);
      return Received::kDatagram;
    }
    if (errno == EINTR) continue;
    // Also covers a receive timeout set by set_receive_timeout, which reports as EAGAIN.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNothing;
    failure = Error::from_os(errno);
    return Received::kError;
  }
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) {
  for (;;) {
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr),
                         sizeof to.addr);
    if (n >= 0) return std::nullopt;
    // An interrupted send is retried; any other errno is returned and kept by the Error.
    if (errno != EINTR) return Error::from_os(errno);
  }
}

}  // namespace vantle::net
