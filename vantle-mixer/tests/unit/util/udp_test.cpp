#include "util/udp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vantle::net {
namespace {

using ::testing::HasSubstr;

std::uint16_t free_port() {
  auto socket = UdpSocket::create();
  socket.bind(Endpoint::loopback(0));
  return socket.local_endpoint().port();
}

Endpoint at(const char* ip, std::uint16_t port) { return *Endpoint::parse(std::string(ip) + ":" + std::to_string(port)); }

// A socket in a child process holding `local` with address reuse on, as a mixer of
// any version holds its ports. It passes on the first datagram it receives.
class ForeignHolder {
 public:
  explicit ForeignHolder(const Endpoint& local) {
    int ready[2], got[2];
    if (::pipe(ready) != 0 || ::pipe(got) != 0) throw Error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the child of a threaded process.
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      timeval patience{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&local.addr), sizeof local.addr) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &bound, 1);
      char datagram[64];
      const ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
      (void)!::write(got[1], datagram, n > 0 ? static_cast<std::size_t>(n) : 0);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(got[1]);
    char bound = 0;
    if (::read(ready[0], &bound, 1) != 1 || bound != 'y') throw Error("the holder could not bind");
    ::close(ready[0]);
    got_ = got[0];
  }
  ~ForeignHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(got_);
  }

  // What the holder received (empty when its socket timed out).
  std::string received() {
    std::array<char, 64> buffer{};
    const ssize_t n = ::read(got_, buffer.data(), buffer.size());
    return std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }

 private:
  pid_t pid_ = -1;
  int got_ = -1;
};

// However the two addresses overlap, a port another process holds is found taken
// and is not bound beside it, and what is sent there still reaches the holder.
TEST(UdpOwnedBind, APortAnotherProcessHoldsIsRefusedAndKeepsItsDatagrams) {
  struct Case {
    const char* held;
    const char* asked;
  };
  for (const Case c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"0.0.0.0", "127.0.0.1"}, Case{"127.0.0.1", "0.0.0.0"}}) {
    SCOPED_TRACE(std::string(c.held) + " held, " + c.asked + " asked");
    const std::uint16_t port = free_port();
    ForeignHolder holder(at(c.held, port));

    EXPECT_TRUE(address_in_use(at(c.asked, port)));
    auto second = UdpSocket::create();
    try {
      second.bind_owned(at(c.asked, port));
      ADD_FAILURE() << "bound beside another process";
    } catch (const Error& e) {
      EXPECT_THAT(e.joined(), HasSubstr("Address already in use"));
    }

    auto sender = UdpSocket::create();
    const std::string note = "still mine";
    ASSERT_EQ(sender.send_to({reinterpret_cast<const std::uint8_t*>(note.data()), note.size()},
                             Endpoint::loopback(port)),
              std::nullopt);
    EXPECT_EQ(holder.received(), note);
  }
}

// The socket of a `Mixer` a reload replaces: its successor in the same process binds
// beside it, and a third one after that too. Other processes are still refused.
TEST(UdpOwnedBind, ASocketOfThisProcessLetsItsSuccessorBindBesideIt) {
  const std::uint16_t port = free_port();
  auto first = UdpSocket::create();
  first.bind_owned(Endpoint::loopback(port));
  EXPECT_TRUE(address_in_use(Endpoint::loopback(port)));

  auto successor = UdpSocket::create();
  EXPECT_NO_THROW(successor.bind_owned(Endpoint::loopback(port)));
  first = UdpSocket();
  auto third = UdpSocket::create();
  EXPECT_NO_THROW(third.bind_owned(Endpoint::any(port)));
}

// A free port stays free: the probe's own socket is gone when it answers.
TEST(UdpOwnedBind, AFreePortIsNotTakenByAskingAboutIt) {
  const std::uint16_t port = free_port();
  EXPECT_FALSE(address_in_use(Endpoint::loopback(port)));
  EXPECT_FALSE(address_in_use(Endpoint::any(port)));
  auto socket = UdpSocket::create();
  EXPECT_NO_THROW(socket.bind(Endpoint::any(port)));  // without reuse: nothing else is there
}

TEST(UdpSocket, AFailedSendKeepsTheSystemsReasonAndNumber) {
  auto socket = UdpSocket::create();
  const std::vector<std::uint8_t> too_long(70000);  // more than one datagram holds
  const Status failure = socket.send_to(too_long, Endpoint::loopback(9));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->os_code(), EMSGSIZE);
  EXPECT_EQ(failure->joined(), os_error_text(EMSGSIZE));
  EXPECT_EQ(Error("not from the system").os_code(), 0);
}

}  // namespace
}  // namespace vantle::net
