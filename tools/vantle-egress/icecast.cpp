/*
 * Opens and feeds an Icecast source connection. SourceConnection::open connects through connect_to
 * and sends the head built by source_request, whose Basic credentials come from base64. It then
 * reads the answer head and lets source_refusal decide whether the mount was granted; after that
 * the caller pushes stream bytes through send. The socket connects non-blocking so the timeout
 * bounds it, then turns blocking with a 10 s send timeout, which is what send's EAGAIN message
 * reports. The object owns its descriptor and closes it when destroyed or overwritten by a move.
 */
#include "icecast.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/error.hpp"

namespace vantle::egress {

using namespace std::chrono_literals;

// Standard base64 with '=' padding, three input bytes to four digits: "Man" gives "TWFu".
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += kDigits[v >> 6 & 63];
    out += kDigits[v & 63];
  }
  // With one or two bytes left over, the missing bytes count as zero and each becomes a '=': "Ma"
  // gives "TWE=", "M" gives "TQ==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18 & 63];
    out += kDigits[v >> 12 & 63];
    out += left == 2 ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// No body length is sent, because the stream that follows has none; the optional Ice- headers are
// left out when empty.
std::string source_request(const IcecastSettings& s, Codec codec) {
  std::string head = "PUT " + s.mount + " HTTP/1.1\r\n";
  head += "Host: " + s.host + ":" + std::to_string(s.port) + "\r\n";
  head += "Authorization: Basic " + base64(s.user + ":" + s.password) + "\r\n";
  head += "User-Agent: vantle-egress\r\n";
  head += std::string("Content-Type: ") + content_type(codec) + "\r\n";
  head += "Ice-Public: 0\r\n";
  if (!s.name.empty()) head += "Ice-Name: " + s.name + "\r\n";
  if (!s.description.empty()) head += "Ice-Description: " + s.description + "\r\n";
  if (!s.genre.empty()) head += "Ice-Genre: " + s.genre + "\r\n";
  head += "\r\n";
  return head;
}

// From "HTTP/1.0 401 Unauthorized" the code is "401" and the reason "401 Unauthorized", to which
// the first body line is added when it is at most 200 characters. Without a CRLF the whole answer
// counts as the status line.
std::optional<std::string> source_refusal(std::string_view answer) {
  const auto line_end = answer.find("\r\n");
  const std::string_view status = answer.substr(0, line_end);
  // "HTTP/1.0 200 OK"
  if (status.substr(0, 5) != "HTTP/" || status.find(' ') == std::string_view::npos) {
    return "the server did not answer as an Icecast server does";
  }
  std::string_view rest = status.substr(status.find(' ') + 1);
  const std::string_view code = rest.substr(0, rest.find(' '));
  if (code == "200") return std::nullopt;
  std::string reason(status.substr(status.find(' ') + 1));
  // Icecast's plain-text body says more ("Mountpoint in use", "Content-type not supported").
  if (const auto body = answer.find("\r\n\r\n"); body != std::string_view::npos) {
    std::string_view text = answer.substr(body + 4);
    text = text.substr(0, text.find_first_of("\r\n"));
    if (!text.empty() && text.size() <= 200) reason += ": " + std::string(text);
  }
  if (code == "401") return "the server refused the source user or password (" + reason + ")";
  if (code == "403") return "the server refused the mount (" + reason + ")";
  return "the server refused the source (" + reason + ")";
}

namespace {

// An interrupted poll starts again with the whole timeout; false on timeout or on a poll error.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Tries the addresses getaddrinfo returns, in order, until one connects, each with the full
// `timeout`; throws with the last error when none do.
int connect_to(const IcecastSettings& s, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(s.port);
  if (const int rc = ::getaddrinfo(s.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw Error(std::string("looking up ") + s.host + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "no address";
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect reports EINPROGRESS; once the socket is writable, SO_ERROR holds the
    // outcome, copied into errno for the failure path below.
    if (rc != 0 && errno == EINPROGRESS) {
      if (wait_for(fd, POLLOUT, timeout)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc != 0) {
      last_error = Error::from_os(errno).what();
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw Error("connecting to " + s.host + ":" + service + ": " + last_error);
  // Blocking from here on, each send bounded: a server that stops reading is gone.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A send that cannot progress for 10 s now fails with EAGAIN, which SourceConnection::send turns
  // into its own message.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace

SourceConnection SourceConnection::open(const IcecastSettings& s, Codec codec, std::chrono::milliseconds timeout) {
  SourceConnection connection(connect_to(s, timeout));
  connection.send(source_request(s, codec));
  // The answer head; Icecast sends it and nothing more until the source ends.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until the blank line that ends the head or about 8192 bytes, each wait bounded by what
  // is left of one deadline. The socket is blocking now, so MSG_DONTWAIT keeps recv from hanging
  // after a spurious wakeup. The message gives whole seconds: 1500 ms reads "1 s".
  while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 8192) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_for(connection.fd_, POLLIN, left)) {
      throw Error("no answer from " + s.host + ":" + std::to_string(s.port) + " within " +
                  std::to_string(timeout.count() / 1000) + " s");
    }
    char buffer[2048];
    const ssize_t n = ::recv(connection.fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 && answer.empty()) throw Error("the server closed the connection without an answer");
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      throw Error::from_os(errno).context("reading the answer of " + s.host);
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // A refusal's body may still be on its way; what arrived with the head is enough.
  if (auto refusal = source_refusal(answer)) throw Error(*refusal);
  return connection;
}

SourceConnection::SourceConnection(SourceConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The moved-from object keeps -1, so its destructor closes nothing.
SourceConnection& SourceConnection::operator=(SourceConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SourceConnection::~SourceConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer into an
// EPIPE error instead of a SIGPIPE.
void SourceConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) throw Error("the server stopped taking the stream for 10 s");
      throw Error::from_os(errno).context("sending the stream");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vantle::egress
