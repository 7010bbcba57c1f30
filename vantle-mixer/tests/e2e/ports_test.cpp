// One mixer per port: a second mixer started on the ports of a running one is
// refused without disturbing it, and a reload cannot move onto a port another
// process holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>

#include "protocol/wire.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"
#include "util/udp.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace wire = protocol::wire;

class OnePerPort : public MixerTest {};

// A relay of the first mixer pings twice a second and counts the audio blocks of its
// session while a second mixer is started on the same control and broadcast ports,
// then on the same broadcast port alone. Each attempt ends at once with the port it
// found taken; the first never stops answering or streaming.
TEST_F(OnePerPort, ASecondMixerOnTheSamePortsIsRefusedAndTheFirstGoesOn) {
  start(config().channel(mono("mic")));
  const auto mixer = net::Endpoint::loopback(broadcast_port_);

  auto relay = net::UdpSocket::create();
  relay.bind(net::Endpoint::loopback(0));
  relay.set_receive_timeout(100);
  const std::string hello = wire::encode_register(2, "booth");
  relay.send_to(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), mixer);
  std::optional<wire::Accept> accept;
  std::vector<std::uint8_t> buffer(65536);
  for (int i = 0; i < 50 && !accept; ++i) {
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    if (relay.receive(buffer, length, from, error) == net::UdpSocket::Received::kDatagram) {
      accept = wire::decode_accept(wire::Bytes(buffer.data(), length));
    }
  }
  ASSERT_TRUE(accept) << mixer_->err();

  std::atomic<bool> listening{true};
  std::atomic<int> audio{0};
  std::thread relay_side([&] {
    auto next_ping = std::chrono::steady_clock::now();
    while (listening) {
      if (std::chrono::steady_clock::now() >= next_ping) {
        relay.send_to(wire::encode_ping(accept->session), mixer);
        next_ping += 500ms;
      }
      std::size_t length = 0;
      net::Endpoint from;
      Status error;
      if (relay.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) continue;
      if (auto a = wire::decode_audio(wire::Bytes(buffer.data(), length)); a && a->session == accept->session) ++audio;
    }
  });

  struct Attempt {
    std::vector<std::string> args;
    std::string refusal;
  };
  const Attempt attempts[] = {
      {{}, "Error: another process holds the control port 127.0.0.1:" + std::to_string(control_port_)},
      {{"--control-port", std::to_string(free_udp_port())},
       "Error: another process holds the broadcast port 0.0.0.0:" + std::to_string(broadcast_port_)},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.refusal);
    const int audio_before = audio;
    const auto second = Process::run(options(attempt.args), 20s);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_THAT(second.err, HasSubstr(attempt.refusal + "\n"));
    EXPECT_THAT(second.err, HasSubstr("Address already in use"));
    EXPECT_THAT(second.err, Not(HasSubstr("listening"))) << "it bound nothing";

    EXPECT_EQ(state()["channels"].size(), 1u) << "the first still answers its control port";
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(audio - audio_before, 30) << "the relay of the first still hears its bus";
  }
  listening = false;
  relay_side.join();
}

// A reload that moves the control or the broadcast port onto one another process
// holds (here a socket with address reuse, as any mixer's) fails with the reason,
// the previous configuration comes back on its own ports, and the holder keeps
// receiving what is sent to it.
TEST_F(OnePerPort, AReloadOntoAPortAnotherProcessHoldsFailsAndThePreviousOneReturns) {
  start(config().channel(mono("mic")));
  const std::string stored = read_file(runtime_file());
  struct Move {
    const char* member;
    const char* address;
    const char* context;
  };
  for (const Move move : {Move{"control_port", "127.0.0.1", "binding control UDP socket on 127.0.0.1:"},
                          Move{"broadcast_port", "0.0.0.0", "binding broadcast UDP socket on 0.0.0.0:"}}) {
    SCOPED_TRACE(move.member);
    const std::uint16_t taken = free_udp_port();
    auto holder = net::UdpSocket::create();
    holder.set_reuse_address();
    holder.bind(*net::Endpoint::parse(std::string(move.address) + ":" + std::to_string(taken)));
    holder.set_receive_timeout(2000);

    const Json answer = reload(config().channel(mono("mic")).channel(mono("tape")).set(move.member, taken));
    EXPECT_EQ(answer["success"], false) << mixer_->err();
    EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr(move.context + std::to_string(taken)));
    EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("Address already in use"));

    EXPECT_EQ(state()["channels"].size(), 1u) << "the previous configuration answers on its port";
    EXPECT_EQ(read_file(runtime_file()), stored);
    auto peer = net::UdpSocket::create();
    const std::string note = "for the holder";
    ASSERT_EQ(peer.send_to(std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()),
                           net::Endpoint::loopback(taken)),
              std::nullopt);
    std::vector<std::uint8_t> buffer(64);
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    ASSERT_EQ(holder.receive(buffer, length, from, error), net::UdpSocket::Received::kDatagram);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), note);
  }
  EXPECT_TRUE(mixer_->wait_for_err("restored previous config after failed reload", 5s)) << mixer_->err();
}

}  // namespace
}  // namespace vantle::test
