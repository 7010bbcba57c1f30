// Relay and sender datagrams as the broadcast server handles them: a fresh server per
// input on a loopback port, fed the input's datagrams from two peer sockets with its
// own clock, so registrations, pings, byes, sender audio, expiry and the audio
// fan-out to whatever sessions the input made all run. Every datagram also goes
// through the relays' and senders' decoders of the mixer's replies.
//
// Input: parts separated by fuzz::kSeparator; a part's first byte picks the peer (bit 0)
// and how far the clock moves before the datagram (the other bits, 50 ms each), the
// rest is the datagram.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "broadcast/server.hpp"
#include "fuzz_support.hpp"
#include "handoff/handoff.hpp"
#include "protocol/wire.hpp"

namespace {

using namespace vantle;
using broadcast::Clock;
namespace wire = protocol::wire;

constexpr std::uint16_t kFrames = 32;

std::filesystem::path state_dir() {
  static const auto dir = std::filesystem::temp_directory_path() / ("vantle-fuzz-broadcast-" + std::to_string(::getpid()));
  return dir;
}

broadcast::BroadcastSettings settings() {
  broadcast::BroadcastSettings s;
  s.port = 0;
  s.frames = kFrames;
  s.sample_rate = 48000;
  s.assignments_file = state_dir() / "relay-assignments.json";
  s.delays_file = state_dir() / "session-delays.json";
  s.sidecar_dir = state_dir() / "sidecars";
  s.ingest.slot_count = 4;
  s.ingest.sender = {{"studio", 2, 0}, {"phone", 1, 2}};
  return s;
}

struct Peer {
  net::UdpSocket socket = net::UdpSocket::create();
  Peer() {
    socket.bind(net::Endpoint::loopback(0));
    socket.set_nonblocking();
  }
  void drain() {
    std::array<std::uint8_t, 65536> buffer;
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    while (socket.receive(buffer, length, from, error) == net::UdpSocket::Received::kDatagram) {
    }
  }
};

// What a relay or sender makes of a datagram from the mixer.
void decode_as_peer(wire::Bytes datagram) {
  (void)wire::decode_accept(datagram);
  (void)wire::decode_accept_tx(datagram);
  (void)wire::decode_reject_reason(datagram);
  (void)wire::decode_pong(datagram);
  if (auto audio = wire::decode_audio(datagram)) (void)wire::sample_at(audio->samples, datagram.size());
  if (auto audio = wire::decode_multicast_audio(datagram)) (void)wire::sample_at(audio->samples, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  state_dir();  // built before the exit handler is registered, so destroyed after it runs
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(state_dir(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::array<Peer, 2> peers;
  // Each input starts from no stored names or delays.
  std::error_code ignored;
  std::filesystem::remove_all(state_dir(), ignored);

  auto stats = std::make_shared<handoff::EngineStats>(48000, 256, 4);
  auto feeds = std::make_shared<handoff::LocalSinkFeeds>(std::vector<config::LocalRelaySinkConfig>{});
  auto [sender, receiver] = broadcast::CommandChannel::open();
  broadcast::BroadcastServer server(settings(), stats, feeds, std::move(receiver));
  handoff::RtHandoff handoff(kFrames, 4);
  server.attach(handoff.network_ends());
  auto buses = handoff.rt_sinks();
  auto slots = handoff.rt_ingest_sinks();  // never read: sender audio meets full rings too
  const auto address = net::Endpoint::loopback(server.local_endpoint().port());

  std::vector<float> block(2 * kFrames, 0.25f);
  auto now = Clock::time_point{} + std::chrono::hours(1);
  server.begin(now);
  for (auto part : fuzz::split(data, size, fuzz::kSeparator)) {
    if (part.empty()) continue;
    now += std::chrono::milliseconds(50) * (part[0] >> 1);
    const auto datagram = part.subspan(1);
    decode_as_peer(datagram);
    (void)peers[part[0] & 1].socket.send_to(datagram, address);
    for (auto& bus : buses) bus.push_stereo_block(block.data(), kFrames);
    server.pass(now);
  }
  for (auto& peer : peers) peer.drain();
  return 0;
}
