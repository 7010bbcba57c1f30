// The broadcast and control ports as an attacker sees them: a forged registration
// costs its victim two seconds of audio, another socket can neither keep nor end a
// session, and names and floods cannot forge or flood the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

#include "protocol/wire.hpp"
#include "support/mixer_fixture.hpp"
#include "util/udp.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace wire = protocol::wire;

// A socket on loopback talking to the broadcast port.
class Socket {
 public:
  explicit Socket(std::uint16_t mixer_port) : mixer_(net::Endpoint::loopback(mixer_port)) {
    socket_.bind(net::Endpoint::loopback(0));
    socket_.set_receive_timeout(100);
  }
  void send(std::span<const std::uint8_t> bytes) { socket_.send_to(bytes, mixer_); }
  void send(const std::string& bytes) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The next datagram within 100 ms, or nothing.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    if (socket_.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) return std::nullopt;
    buffer.resize(length);
    return buffer;
  }
  std::optional<wire::Accept> register_as(const std::string& name) {
    send(wire::encode_register(2, name));
    for (int i = 0; i < 30; ++i) {
      if (auto d = receive(); d && !d->empty() && (*d)[0] == static_cast<std::uint8_t>(wire::Tag::kAccept)) {
        return wire::decode_accept(*d);
      }
    }
    return std::nullopt;
  }
  // AUDIO bytes of `session` that arrive until `until`, answering nothing.
  std::size_t audio_bytes_until(std::uint32_t session, Clock::time_point until) {
    std::size_t bytes = 0;
    while (Clock::now() < until) {
      if (auto d = receive()) {
        if (auto a = wire::decode_audio(*d); a && a->session == session) bytes += d->size();
      }
    }
    return bytes;
  }

 private:
  net::Endpoint mixer_;
  net::UdpSocket socket_ = net::UdpSocket::create();
};

std::size_t count_holding(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; }));
}

class HostileNetwork : public MixerTest {};

// The victim's socket stands for an address a REGISTER was forged with: it never
// answers. The attacker's socket pings and says BYE for the victim's session.
TEST_F(HostileNetwork, AForgedRegistrationCostsItsVictimTwoSecondsAndNothingElse) {
  start(config().channel(mono("mic")));
  Socket victim(broadcast_port_), attacker(broadcast_port_), relay(broadcast_port_);
  const auto listener = relay.register_as("booth");
  ASSERT_TRUE(listener) << mixer_->err();
  relay.send(wire::encode_ping(listener->session));

  const auto forged = victim.register_as("victim");
  ASSERT_TRUE(forged) << mixer_->err();
  const auto registered = Clock::now();
  const std::size_t packet = wire::audio_packet_size(forged->frames);
  const double blocks_per_second = double(forged->sample_rate) / forged->frames;

  // Pings from elsewhere neither answer for the victim nor keep its audio coming.
  std::size_t heard = 0;
  for (auto at = registered + 250ms; at < registered + 4s; at += 250ms) {
    attacker.send(wire::encode_ping(forged->session));
    heard += victim.audio_bytes_until(forged->session, at);
  }
  EXPECT_FALSE(attacker.receive()) << "a PONG for a session that is not the attacker's";
  EXPECT_GT(heard, 0u) << "a relay gets its first blocks before it has answered";
  // Two seconds of blocks, and a little for the dummy server's clock running ahead.
  EXPECT_LE(double(heard), (2.0 * blocks_per_second * 1.1 + 10) * double(packet))
      << heard / packet << " blocks to an address that never answered";

  // Nor can another socket end a session.
  attacker.send(wire::encode_bye(listener->session));
  relay.send(wire::encode_ping(listener->session));
  std::optional<std::uint32_t> pong;
  for (int i = 0; i < 30 && !pong; ++i) {
    if (auto d = relay.receive()) pong = wire::decode_pong(*d);
  }
  EXPECT_EQ(pong, listener->session);
  EXPECT_THAT(read_file(status_file("sessions.json")), ::testing::HasSubstr("\"victim\""))
      << "held, not ended";

  // Only the name that answered is remembered.
  stop();
  const auto assignments = json::parse(read_file(home_.path() / "relay-assignments.json"));
  EXPECT_TRUE(assignments["assignments"].contains("booth"));
  EXPECT_FALSE(assignments["assignments"].contains("victim"));
}

TEST_F(HostileNetwork, NamesCannotForgeLinesAndFloodsWriteALineASecond) {
  start(config().channel(mono("mic")));
  Socket relay(broadcast_port_), flood(broadcast_port_);
  ASSERT_TRUE(relay.register_as("evil\n[2026-01-01T00:00:00Z WARN  vantle_mixer] forged\x1b[2J"));

  const auto began = Clock::now();
  const std::vector<std::uint8_t> short_register = {1, 2, 200, 'x'};
  for (int i = 0; i < 3000; ++i) {
    flood.send(short_register);
    client_->send(std::string("{\"op\":"));
  }
  const double flooded_s = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_FALSE(state().is_null()) << "the control plane answers after the flood";
  stop();

  const auto lines = lines_of(last_err_);
  EXPECT_EQ(count_holding(lines, "[2026-01-01T00:00:00Z"), 1u) << "only inside the escaped name";
  for (const auto& line : lines) EXPECT_EQ(line.rfind("[2026-01-01", 0), std::string::npos) << line;
  EXPECT_EQ(count_holding(lines, "name=evil\\n[2026-01-01T00:00:00Z WARN  vantle_mixer] forged\\x1b[2J peer="), 1u)
      << last_err_;
  // About a line a second for each kind, the first one at once.
  const auto most = static_cast<std::size_t>(flooded_s) + 3;
  for (const char* kind : {"bad REGISTER from", "control json parse"}) {
    SCOPED_TRACE(kind);
    EXPECT_GE(count_holding(lines, kind), 1u);
    EXPECT_LE(count_holding(lines, kind), most) << last_err_.substr(0, 4000);
  }
}

}  // namespace
}  // namespace vantle::test
