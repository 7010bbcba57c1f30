// Reading every datagram pending on a non-blocking socket, for the tools' loops that
// wait (tools::wait_readable) and then take all that has come.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/wire.hpp"
#include "util/error.hpp"
#include "util/udp.hpp"

namespace vantle::tools {

// Hands every pending datagram to `on`. Large enough for any UDP datagram, so a
// mixer configured for big blocks is not cut off.
class Receiver {
 public:
  explicit Receiver(net::UdpSocket& socket) : socket_(socket), buffer_(65536) {}

  // Throws Error when the socket reports a failure.
  template <class On>
  void drain(On&& on) {
    for (;;) {
      std::size_t length = 0;
      net::Endpoint from;
      Status error;
      switch (socket_.receive(buffer_, length, from, error)) {
        case net::UdpSocket::Received::kDatagram:
          on(protocol::wire::Bytes(buffer_.data(), length));
          break;
        case net::UdpSocket::Received::kNothing:
          return;
        case net::UdpSocket::Received::kError:
          throw error->context("receiving");
      }
    }
  }

 private:
  net::UdpSocket& socket_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace vantle::tools
