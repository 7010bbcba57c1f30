// The broadcast server on real loopback sockets, driven pass by pass with its own
// clock: registration, pings, eviction, the audio fan-out, commands, multicast and
// the sidecar files.
#include "broadcast/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "protocol/wire.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace vantle::broadcast {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::TempDir;

// Runs each BroadcastServer test twice, once per send path, against a server the fixture builds
// with its state files in a temporary directory. The fixture's clock moves only when a test calls
// pass with an advance, so deadlines such as eviction 5000 ms after the last PING, or the
// once-a-second save and log throttles, are hit exactly; one test instead starts the server on its
// own threads in real time. Peer plays relay, sender or multicast group on a loopback port. Audio
// goes in through the handoff's bus producers, commands through the channel's sender, and both
// take effect at the next pass.
constexpr std::uint16_t kFrames = 32;

// A relay's (or any peer's) socket on loopback.
class Peer {
 public:
  // On a port of its own at `address` (any of loopback's 127.x.y.z).
  explicit Peer(const std::string& address = "127.0.0.1") : socket_(net::UdpSocket::create()) {
    // Port 0 lets the system pick a free port, so peers and the server never collide; endpoint()
    // reports the port chosen.
    socket_.bind(*net::Endpoint::parse(address + ":0"));
    // receive() gives up after this timeout instead of blocking, which is how tests tell that
    // nothing was sent.
    socket_.set_receive_timeout(200);
  }
  void send(const net::Endpoint& to, std::span<const std::uint8_t> bytes) { socket_.send_to(bytes, to); }
  void send(const net::Endpoint& to, const std::string& bytes) {
    send(to, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The next datagram, or an empty vector after the timeout.
  std::vector<std::uint8_t> receive() {
    // Sized for the largest datagram the wire format allows, then shrunk to what actually arrived.
    std::vector<std::uint8_t> buffer(protocol::wire::kMaxDatagram);
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    // A timeout, or any outcome other than a datagram, yields an empty vector; a zero-length
    // datagram also ends up empty, so callers cannot tell the two apart.
    if (socket_.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) return {};
    buffer.resize(length);
    return buffer;
  }
  // Datagrams until none comes within the timeout.
  std::vector<std::vector<std::uint8_t>> receive_all() {
    std::vector<std::vector<std::uint8_t>> all;
    // The shorter timeout ends the drain soon after the server stops sending; the usual one is
    // restored afterwards so later single receives still wait long enough.
    socket_.set_receive_timeout(50);
    // Stops at the first empty result, so a zero-length datagram would also end the drain.
    for (auto d = receive(); !d.empty(); d = receive()) all.push_back(std::move(d));
    socket_.set_receive_timeout(200);
    return all;
  }
  net::Endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  net::UdpSocket socket_;
};

// The bool parameter becomes settings_.batch_sends, so every test below runs once per send path.
class BroadcastServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { build(); }

  // Replaces the fixture's server, stats, sink feeds and command channel. The new server is
  // constructed before the assignment to server_ destroys the old one, which is why replace_server
  // resets first. Settings a test already placed in settings_, such as limits, survive because
  // only the fields below are overwritten.
  void build(config::MulticastConfig multicast = {}, std::vector<config::LocalRelaySinkConfig> sinks = {}) {
    settings_.port = port_;
    settings_.frames = kFrames;
    settings_.sample_rate = 48000;
    settings_.assignments_file = dir_.path() / "state" / "relay-assignments.json";
    settings_.delays_file = dir_.path() / "state" / "session-delays.json";
    settings_.sidecar_dir = dir_.path() / "sidecars";
    settings_.multicast = multicast;
    settings_.local_sinks = sinks;
    settings_.batch_sends = GetParam();
    settings_.ingest = ingest_;
    stats_ = std::make_shared<handoff::EngineStats>(48000, 256, 4);
    feeds_ = std::make_shared<handoff::LocalSinkFeeds>(sinks);
    // The receiver goes into the server and the sender stays here, so tests issue commands that
    // the server applies on its next pass.
    auto [sender, receiver] = CommandChannel::open();
    commands_.emplace(std::move(sender));
    // slot_ is null unless a test set it; with a slot, this server can take over the socket and
    // sessions a predecessor left there.
    server_ = std::make_unique<BroadcastServer>(settings_, stats_, feeds_, std::move(receiver), slot_);
    handoff_ = std::make_unique<handoff::RtHandoff>(kFrames, 4);
    // buses_ are the producer ends that push_block writes into; the server reads the other ends
    // attached here.
    server_->attach(handoff_->network_ends());
    buses_ = handoff_->rt_sinks();
    now_ = Clock::now();
    // The clock starts at the real now and then moves only through pass(), so all timing below is
    // exact.
    server_->begin(now_);
    // With port_ 0 the server binds any free port, so the address relays send to must be read back
    // from the server.
    address_ = net::Endpoint::loopback(server_->local_endpoint().port());
  }

  void pass(std::chrono::milliseconds advance = 0ms) {
    // Advancing before the pass means the pass sees the new time: pass(100ms) handles a waiting
    // PING as if it arrived 100 ms later.
    now_ += advance;
    server_->pass(now_);
  }

  // One block of F frames on `bus`: left `value`, right -`value`.
  void push_block(std::size_t bus, float value) {
    // Interleaved stereo: 2 * 32 = 64 floats, left at even indexes, right at odd ones.
    std::vector<float> block(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
      block[2 * i] = value;
      block[2 * i + 1] = -value;
    }
    buses_[bus].push_stereo_block(block.data(), kFrames);
  }

  // Registers `peer` as `name`; returns its session id (0 when not accepted).
  std::uint32_t register_relay(Peer& peer, const std::string& name, std::uint8_t version = 2) {
    peer.send(address_, protocol::wire::encode_register(version, name));
    // One pass reads the REGISTER and answers it, and also handles anything the peer sent before.
    pass();
    auto accept = protocol::wire::decode_accept(peer.receive());
    // decode_accept fails on an empty vector too, so a timeout also gives 0.
    return accept ? accept->session : 0;
  }

  // The next server of a `Mixer` is built after the previous one has gone.
  void replace_server() {
    // Resetting first lets the new server bind a port the old one held and see whatever the old
    // one left in slot_.
    server_.reset();
    build();
  }

  TempDir dir_;
  std::shared_ptr<HandoverSlot> slot_;  // set by tests of the carry-over
  std::uint16_t port_ = 0;              // 0: any free port
  config::IngestConfig ingest_;
  BroadcastSettings settings_;
  std::shared_ptr<handoff::EngineStats> stats_;
  std::shared_ptr<handoff::LocalSinkFeeds> feeds_;
  std::optional<CommandChannel::Sender> commands_;
  std::unique_ptr<BroadcastServer> server_;
  std::unique_ptr<handoff::RtHandoff> handoff_;
  handoff::BusProducers buses_;
  Clock::time_point now_;
  net::Endpoint address_;
};

TEST_P(BroadcastServerTest, RegistrationAcceptsRejectsAndCountsIdsFromOne) {
  Peer a, b, old;
  a.send(address_, protocol::wire::encode_register(2, "studio-a"));
  pass();
  auto accept = protocol::wire::decode_accept(a.receive());
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->version, 2);
  EXPECT_EQ(accept->session, 1u);
  EXPECT_EQ(accept->sample_rate, 48000u);
  EXPECT_EQ(accept->channels, 2);
  EXPECT_EQ(accept->frames, kFrames);
  // Ids count up across relays: the second registration, here with version 1, gets 2.
  EXPECT_EQ(register_relay(b, "studio-b", 1), 2u);

  old.send(address_, protocol::wire::encode_register(3, "future"));
  pass();
  // A version the server does not speak gets a two-byte reply and no session.
  EXPECT_EQ(old.receive(), (std::vector<std::uint8_t>{3, 2}));
  // A name longer than its bytes is Short: no answer, no session.
  const std::vector<std::uint8_t> short_register = {1, 2, 10, 'a', 'b', 'c', 'd', 'e'};
  old.send(address_, short_register);
  pass();
  EXPECT_TRUE(old.receive().empty());
  // Only a and b hold sessions after the refused and the malformed registrations.
  EXPECT_EQ(server_->sessions().size(), 2u);
  // A new name is assigned main and saved once its relay answers.
  EXPECT_FALSE(std::filesystem::exists(settings_.assignments_file));
  a.send(address_, protocol::wire::encode_ping(1));
  pass();
  auto saved = json::parse(files::read_text(settings_.assignments_file));
  EXPECT_EQ(saved["assignments"]["studio-a"], "main");
  EXPECT_FALSE(saved["assignments"].contains("studio-b"));
}

TEST_P(BroadcastServerTest, ASocketThatRegistersAgainKeepsOnlyItsNewestSession) {
  Peer relay, neighbour;
  const auto first = register_relay(relay, "r");
  register_relay(neighbour, "r");  // the same name from another socket is another listener
  const auto second = register_relay(relay, "r");
  // relay's second REGISTER replaced its first session, while neighbour keeps its own, so two
  // remain.
  EXPECT_EQ(server_->sessions().count(first), 0u);
  EXPECT_EQ(server_->sessions().size(), 2u);
  push_block(0, 0.5f);
  pass();
  // One block gives relay one packet, carrying the newest id, since the replaced session no longer
  // receives.
  auto got = relay.receive_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(protocol::wire::decode_audio(got[0])->session, second);
}

TEST_P(BroadcastServerTest, ASocketRegisteringOverAndOverIsLoggedAboutOnceASecond) {
  auto& log = test::LogCapture::of("vantle_mixer::broadcast");
  log.clear();
  Peer looping, other;
  // All 100 registrations reach the single pass below, each replacing the previous session of this
  // socket in turn.
  for (int i = 0; i < 100; ++i) looping.send(address_, protocol::wire::encode_register(2, "loop"));
  pass();
  register_relay(other, "other");
  EXPECT_EQ(log.matching("ACCEPT session=").size(), 3u);  // the first, the first again, and another socket
  EXPECT_EQ(log.matching("(registered again from").size(), 1u);
  // A second later the throttle lets the next line out with the count of those held back: 100
  // sent, 2 logged, 98 more.
  pass(1s);
  register_relay(looping, "loop");
  EXPECT_THAT(log.matching("ACCEPT session=").back(), HasSubstr("name=loop peer=127.0.0.1:"));
  EXPECT_THAT(log.matching("ACCEPT session=").back(), HasSubstr("(98 more since the last report)"));
  // One session per socket: looping's latest and other's.
  EXPECT_EQ(server_->sessions().size(), 2u);
}

TEST_P(BroadcastServerTest, ARegistrationFloodIsSavedTogether) {
  Peer first;
  // register_relay returns the id the PING then carries; as the first answered name, it is written
  // at once by the pass below.
  first.send(address_, protocol::wire::encode_ping(register_relay(first, "first")));
  pass();  // saved at once
  std::vector<Peer> crowd(50);
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    // Each register_relay pass also handles the previous crowd member's PING, so all 50 have
    // answered by the pass(10ms) below.
    const auto id = register_relay(crowd[i], "crowd-" + std::to_string(i));
    crowd[i].send(address_, protocol::wire::encode_ping(id));
  }
  pass(10ms);
  auto saved = json::parse(files::read_text(settings_.assignments_file));
  EXPECT_EQ(saved["assignments"].size(), 1u);  // the rest waits for the next second
  // A second later the throttled save writes them together: 1 + 50 = 51.
  pass(1s);
  saved = json::parse(files::read_text(settings_.assignments_file));
  EXPECT_EQ(saved["assignments"].size(), 51u);
}

TEST_P(BroadcastServerTest, BlocksFanOutWithOneSequencePerBlockAcrossBuses) {
  Peer main1, main2, monitor;
  register_relay(main1, "m1");
  register_relay(main2, "m2");
  // Set before mon registers, so its session starts on monitor, which bus 1 feeds.
  ASSERT_TRUE((*commands_).send(SetAssignment{"mon", handoff::Feed::kMonitor}));
  pass();
  register_relay(monitor, "mon");

  // Each period pushes one block per bus and runs one pass.
  for (int period = 0; period < 3; ++period) {
    push_block(0, 0.5f);
    push_block(1, 0.25f);
    pass();
  }
  auto main_packets = main1.receive_all();
  auto other_main = main2.receive_all();
  auto monitor_packets = monitor.receive_all();
  ASSERT_EQ(main_packets.size(), 3u);
  ASSERT_EQ(other_main.size(), 3u);
  ASSERT_EQ(monitor_packets.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    auto m = protocol::wire::decode_audio(main_packets[k]);
    auto m2 = protocol::wire::decode_audio(other_main[k]);
    auto mon = protocol::wire::decode_audio(monitor_packets[k]);
    ASSERT_TRUE(m && m2 && mon);
    EXPECT_EQ(main_packets[k].size(), protocol::wire::audio_packet_size(kFrames));
    EXPECT_EQ(m->session, 1u);
    EXPECT_EQ(m2->session, 2u);
    // Same block, same sequence for every relay of the bus; the buses take turns.
    EXPECT_EQ(m->sequence, m2->sequence);
    // One counter is shared by both buses in the order they are sent: period k gives main 2k and
    // monitor 2k+1, e.g. 4 and 5 for k = 2.
    EXPECT_EQ(m->sequence, static_cast<std::uint32_t>(2 * k));
    EXPECT_EQ(mon->sequence, static_cast<std::uint32_t>(2 * k + 1));
    // 0.5 * 32767 = 16383.5, stored as 16383; the right channel holds the negation.
    EXPECT_EQ(protocol::wire::sample_at(m->samples, 0), 16383);
    EXPECT_EQ(protocol::wire::sample_at(m->samples, 1), -16383);
    // Index 62 is the last left sample; 0.25 * 32767 = 8191.75 becomes 8191.
    EXPECT_EQ(protocol::wire::sample_at(mon->samples, 2 * kFrames - 2), 8191);
  }
  const auto& s = server_->sessions().at(1);
  // The counters hold the audio packets: three of audio_packet_size(32) bytes.
  EXPECT_EQ(s.total_pkts, 3u);
  EXPECT_EQ(s.total_bytes, 3 * protocol::wire::audio_packet_size(kFrames));
}

TEST_P(BroadcastServerTest, RelayOnOffHearsNothingButIsKeptAlive) {
  // Off is set before the relay registers, so its session never receives audio.
  ASSERT_TRUE((*commands_).send(SetAssignment{"quiet", handoff::Feed::kOff}));
  pass();
  Peer relay;
  const auto id = register_relay(relay, "quiet");
  ASSERT_NE(id, 0u);
  push_block(0, 0.5f);
  pass();
  relay.send(address_, protocol::wire::encode_ping(id));
  pass();
  auto got = relay.receive_all();
  // The only datagram is the PONG: the block pushed before it was not sent to this relay.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(protocol::wire::decode_pong(got[0]), id);
}

TEST_P(BroadcastServerTest, OnlyThePeersPingKeepsItsSessionAndEvictionCountsWholeSeconds) {
  Peer relay, elsewhere;
  const auto id = register_relay(relay, "r");
  relay.send(address_, protocol::wire::encode_ping(id));
  // The PING is handled at t = 100 ms, which becomes the session's last sign of life.
  pass(100ms);
  EXPECT_EQ(protocol::wire::decode_pong(relay.receive()), id);
  // t = 4900 ms.
  pass(4800ms);
  // Another socket, even on the same address, neither gets a PONG nor keeps the
  // session going.
  elsewhere.send(address_, protocol::wire::encode_ping(id));
  pass();
  EXPECT_TRUE(elsewhere.receive_all().empty());
  // t = 5100 ms, exactly 5000 ms after the PING at 100 ms, and the session is gone.
  pass(200ms);
  EXPECT_TRUE(server_->sessions().empty());

  // Registered at t = 5100 ms; pass(4900ms) brings the clock to 10000 ms, where the PING is
  // handled.
  const auto again = register_relay(relay, "r");
  pass(4900ms);
  relay.send(address_, protocol::wire::encode_ping(again));
  pass();
  EXPECT_EQ(protocol::wire::decode_pong(relay.receive()), again);
  push_block(0, 0.1f);
  pass();
  // Audio flows after the PING even though it came 4900 ms after registration, longer than the two
  // seconds an unanswered session is sent audio.
  EXPECT_TRUE(protocol::wire::decode_audio(relay.receive()));

  // Last PING at 10000 ms: the session remains at 14999 ms and is evicted at 15000 ms.
  pass(4999ms);
  EXPECT_EQ(server_->sessions().size(), 1u);
  pass(1ms);
  EXPECT_TRUE(server_->sessions().empty());
  // Unknown ids and short pings are ignored without an answer.
  relay.send(address_, protocol::wire::encode_ping(id));
  relay.send(address_, std::vector<std::uint8_t>{5, 1, 0});
  pass();
  // id belonged to the evicted first session, so nothing answers it.
  EXPECT_TRUE(relay.receive_all().empty());
}

TEST_P(BroadcastServerTest, OnlyThePeersByeEndsItsSession) {
  Peer relay, other;
  const auto id = register_relay(relay, "r");
  // Right id from the wrong endpoint: the BYE is ignored.
  other.send(address_, protocol::wire::encode_bye(id));
  pass();
  EXPECT_EQ(server_->sessions().size(), 1u);
  relay.send(address_, protocol::wire::encode_bye(id));
  pass();
  EXPECT_TRUE(server_->sessions().empty());
}

// A REGISTER with a forged source address makes the mixer stream to a victim that
// never answers: it gets two seconds, and the session then waits for its first PING.
TEST_P(BroadcastServerTest, ASessionHearsTwoSecondsUntilItsPeerAnswers) {
  Peer relay;
  register_relay(relay, "quiet-victim");
  auto blocks_heard = [&](std::chrono::milliseconds advance) {
    push_block(0, 0.5f);
    pass(advance);
    return relay.receive_all().size();
  };
  // Registered at t = 0 and never pinged, the session still gets the block at t = 0.
  EXPECT_EQ(blocks_heard(0ms), 1u);
  pass(1000ms);
  // Registering again from the same socket does not start the two seconds again.
  const auto id = register_relay(relay, "quiet-victim");
  // t = 1990 ms is within two seconds of the first REGISTER, so the block is sent; at 2000 ms it
  // is not, so the window counts from the first registration, not from the repeat at 1000 ms.
  EXPECT_EQ(blocks_heard(990ms), 1u);
  EXPECT_EQ(blocks_heard(10ms), 0u);
  // t = 4000 ms: still silent, and not yet evicted.
  EXPECT_EQ(blocks_heard(2000ms), 0u);
  EXPECT_EQ(server_->sessions().count(id), 1u);  // held, not ended
  // A session that never answered is not saved to the assignments file.
  EXPECT_FALSE(std::filesystem::exists(settings_.assignments_file));

  relay.send(address_, protocol::wire::encode_ping(id));
  pass();
  EXPECT_EQ(protocol::wire::decode_pong(relay.receive()), id);
  EXPECT_EQ(blocks_heard(0ms), 1u);
  // t = 7000 ms, 3000 ms after the PING: past two seconds yet still heard, and short of the 5000
  // ms eviction.
  EXPECT_EQ(blocks_heard(3000ms), 1u);  // answered for good
  auto saved = json::parse(files::read_text(settings_.assignments_file));
  EXPECT_EQ(saved["assignments"]["quiet-victim"], "main");
}

TEST_P(BroadcastServerTest, RegistrationsBeyondTheBoundsAreRejectedWithOneLineASecond) {
  // The checks below show what the pair bounds: a third session from one address and a fourth in
  // all are refused.
  settings_.limits = {3, 2};
  server_.reset();
  build();
  auto& log = test::LogCapture::of("vantle_mixer::broadcast");
  log.clear();
  Peer a, b, c, d("127.0.0.2"), e("127.0.0.3");
  const std::vector<std::uint8_t> too_many = {3, protocol::wire::kRejectTooManyRelays};
  EXPECT_NE(register_relay(a, "a"), 0u);
  const auto b_id = register_relay(b, "b");
  EXPECT_NE(b_id, 0u);
  c.send(address_, protocol::wire::encode_register(2, "c"));
  pass();
  EXPECT_EQ(c.receive(), too_many);  // a third from 127.0.0.1
  EXPECT_NE(register_relay(a, "a"), 0u);  // registering again replaces, so it counts once
  // d is on another loopback address, so it takes the third and last place.
  EXPECT_NE(register_relay(d, "d"), 0u);
  e.send(address_, protocol::wire::encode_register(2, "e"));
  pass();
  EXPECT_EQ(e.receive(), too_many);  // a fourth in all
  EXPECT_EQ(server_->sessions().size(), 3u);

  for (int i = 0; i < 100; ++i) c.send(address_, protocol::wire::encode_register(2, "c"));
  pass();
  // Every refused REGISTER is answered, though only one line is logged.
  EXPECT_EQ(c.receive_all().size(), 100u);
  EXPECT_THAT(log.matching("REJECT too many relays"),
              ::testing::ElementsAre(HasSubstr("REJECT too many relays from 127.0.0.1:")));
  pass(1s);
  c.send(address_, protocol::wire::encode_register(2, "c"));
  pass();
  // e's refusal plus the 100 from c make the 101 held back and reported with the next line.
  EXPECT_THAT(log.matching("REJECT too many relays").back(), HasSubstr("(101 more since the last report)"));
  // Drains c's reply so the registration below reads its ACCEPT.
  c.receive_all();

  // A session that ends frees its place.
  b.send(address_, protocol::wire::encode_bye(b_id));
  pass();
  EXPECT_NE(register_relay(c, "c"), 0u);
}

TEST_P(BroadcastServerTest, NobodyListeningKeepsTheRingsCurrent) {
  // Five blocks arrive with no session to send them to; the pass must still drain them.
  for (int i = 0; i < 5; ++i) push_block(0, 0.9f);
  pass();
  Peer relay;
  register_relay(relay, "late");
  push_block(0, 0.2f);
  pass();
  // The second pass sends nothing more, so none of the five older blocks stayed in the ring.
  pass();
  auto got = relay.receive_all();
  ASSERT_EQ(got.size(), 1u);
  // 0.2 * 32767 = 6553.4, so 6553.
  EXPECT_EQ(protocol::wire::sample_at(protocol::wire::decode_audio(got[0])->samples, 0), static_cast<std::int16_t>(0.2f * 32767));
}

TEST_P(BroadcastServerTest, AssignmentsMoveRelaysAndSinksAndPersist) {
  config::LocalRelaySinkConfig booth;
  booth.name = "booth";
  booth.ports = {"l", "r"};
  booth.default_bus = "cue";
  // The sink's default of cue reaches its feed cell and the assignments file at construction, with
  // no pass or PING.
  build({}, {booth});
  EXPECT_EQ(feeds_->cell("booth")->load(), static_cast<std::uint8_t>(handoff::Feed::kCue));
  EXPECT_EQ(json::parse(files::read_text(settings_.assignments_file))["assignments"]["booth"], "cue");

  Peer relay;
  register_relay(relay, "booth");  // a relay may share a sink's name
  // Bus 2 feeds cue, which the relay named booth hears.
  push_block(2, 0.3f);
  pass();
  EXPECT_EQ(relay.receive_all().size(), 1u);

  ASSERT_TRUE((*commands_).send(SetAssignment{"booth", handoff::Feed::kMonitor}));
  ASSERT_TRUE((*commands_).send(SetDefaultAssignment{"booth", handoff::Feed::kMain}));  // it has one: no change
  pass();
  EXPECT_EQ(feeds_->cell("booth")->load(), static_cast<std::uint8_t>(handoff::Feed::kMonitor));
  push_block(1, 0.4f);
  push_block(2, 0.3f);
  // After the move only the monitor block on bus 1 reaches the relay; the cue block is not sent to
  // it.
  pass();
  auto got = relay.receive_all();
  ASSERT_EQ(got.size(), 1u);
  // 0.4 * 32767 = 13106.8, so 13106.
  EXPECT_EQ(protocol::wire::sample_at(protocol::wire::decode_audio(got[0])->samples, 0), static_cast<std::int16_t>(0.4f * 32767));
  EXPECT_EQ(json::parse(files::read_text(settings_.assignments_file))["assignments"]["booth"], "monitor");

  // A default for a name with no assignment yet is stored and saved though no relay or sink has
  // that name.
  ASSERT_TRUE((*commands_).send(SetDefaultAssignment{"newcomer", handoff::Feed::kCue}));
  pass();
  EXPECT_EQ(json::parse(files::read_text(settings_.assignments_file))["assignments"]["newcomer"], "cue");

  // The next mixer starts from the file, whatever the sink's default says.
  build({}, {booth});
  EXPECT_EQ(feeds_->cell("booth")->load(), static_cast<std::uint8_t>(handoff::Feed::kMonitor));
}

TEST_P(BroadcastServerTest, DelayedNamesPassTheirLineOncePerBlock) {
  Peer first, second, plain;
  // far registers from two sockets, giving two sessions under one name; both take the delay.
  register_relay(first, "far");
  register_relay(second, "far");  // the same relay, registered again
  register_relay(plain, "near");
  // 2 blocks of 32 frames at 48 kHz: 1.3333 ms.
  ASSERT_TRUE((*commands_).send(SetSessionDelayCommand{"far", 64.0f / 48.0f}));
  pass();
  // Session 1 is first's; the packets below show second's was delayed too.
  EXPECT_FLOAT_EQ(server_->sessions().at(1).delay_ms, 64.0f / 48.0f);
  const float levels[] = {0.1f, 0.2f, 0.3f, 0.4f};
  for (float level : levels) {
    push_block(0, level);
    pass();
  }
  auto a = first.receive_all();
  auto b = second.receive_all();
  auto c = plain.receive_all();
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    // A delay of two blocks makes the first two packets silence and shifts each level by two:
    // packet 2 carries 0.1, packet 3 carries 0.2, while near hears each level in its own pass.
    const auto expected = k < 2 ? std::int16_t{0} : static_cast<std::int16_t>(levels[k - 2] * 32767);
    EXPECT_EQ(protocol::wire::sample_at(protocol::wire::decode_audio(a[k])->samples, 0), expected) << k;
    EXPECT_EQ(protocol::wire::sample_at(protocol::wire::decode_audio(b[k])->samples, 0), expected) << k;
    EXPECT_EQ(protocol::wire::sample_at(protocol::wire::decode_audio(c[k])->samples, 0), static_cast<std::int16_t>(levels[k] * 32767));
  }
  auto saved = json::parse(files::read_text(settings_.delays_file));
  // Delays are saved under the name, not the session.
  EXPECT_NEAR(saved["delays"]["far"].get<double>(), 64.0 / 48.0, 1e-6);
}

TEST_P(BroadcastServerTest, MulticastSendsEveryBlockWithASequencePerBus) {
  Peer group;
  config::MulticastConfig mc;
  mc.enabled = true;
  mc.group_addr = "127.0.0.1";
  // The group is a plain loopback peer, so the datagrams meant for the group land in its socket.
  mc.group_port = group.endpoint().port();
  build(mc);
  // Four blocks wait before the first pass: three on bus 0 and one on bus 2.
  for (int i = 0; i < 3; ++i) push_block(0, 0.5f);
  push_block(2, 0.25f);
  for (int i = 0; i < 3; ++i) pass();
  auto got = group.receive_all();
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::pair<int, std::uint32_t>> seen;
  for (const auto& d : got) {
    auto m = protocol::wire::decode_multicast_audio(d);
    ASSERT_TRUE(m);
    EXPECT_EQ(d.size(), protocol::wire::multicast_packet_size(kFrames));
    seen.emplace_back(m->bus_code, m->sequence);
  }
  // Each bus numbers its own blocks, unlike the unicast counter shared across buses: bus 0 goes
  // out as code 1 with 0, 1, 2, bus 2 as code 3 with 0, and the buses take turns.
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint32_t>>{{1, 0}, {3, 0}, {1, 1}, {1, 2}}));
}

TEST_P(BroadcastServerTest, MulticastGroupMustBeAnAddress) {
  config::MulticastConfig mc;
  mc.enabled = true;
  mc.group_addr = "239.0.0.1.example";
  try {
    build(mc);
    // Reaching FAIL would mean build accepted the name.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.outermost(), "invalid multicast group address");
  }
  mc.group_addr = "[ff02::1]";  // parses; the IPv4 socket then fails every send, quietly repeated
  build(mc);
  push_block(0, 0.5f);
  // Passes as long as the push and the pass complete without throwing.
  pass();
}

TEST_P(BroadcastServerTest, SidecarsShowSessionsSinksAndEngine) {
  config::LocalRelaySinkConfig plain, labelled;
  plain.name = "a";
  plain.ports = {"l", "r"};
  labelled.name = "b";
  labelled.label = "Booth B";
  labelled.ports = {"l2", "r2"};
  labelled.default_bus = "monitor";
  build({}, {plain, labelled});
  // The first pass at t = 0 writes the status files, so the two sinks show zero seconds since a
  // PING.
  pass();
  // Local sinks appear with session id 0 and peer local; a label is written only when set, and a
  // sink with no default bus shows main.
  EXPECT_EQ(files::read_text(settings_.sidecar_dir / "sessions.json"),
            R"({"sessions":[{"kind":"local","session_id":0,"name":"a","peer":"local","version":2,"bus":"main",)"
            R"("seconds_since_ping":0.0,"delay_ms":0.0},{"kind":"local","session_id":0,"name":"b","label":"Booth B",)"
            R"("peer":"local","version":2,"bus":"monitor","seconds_since_ping":0.0,"delay_ms":0.0}]})");

  Peer relay;
  register_relay(relay, "r");
  ASSERT_TRUE((*commands_).send(RegisterMulticastRelay{"mc"}));
  stats_->record_cycle(1000);
  // The 1000 µs cycle and three xruns recorded here show up in diag.json below.
  stats_->totals().xrun_count = 3;
  pass(150ms);  // too soon for another write
  auto before = json::parse(files::read_text(settings_.sidecar_dir / "sessions.json"));
  EXPECT_EQ(before["sessions"].size(), 2u);
  // t = 200 ms, the next write: the UDP session first, the two sinks, then the multicast relay
  // last.
  pass(50ms);
  auto sessions = json::parse(files::read_text(settings_.sidecar_dir / "sessions.json"))["sessions"];
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0]["kind"], "udp");
  EXPECT_EQ(sessions[0]["peer"], relay.endpoint().to_string());
  // relay registered at t = 0 and never pinged, so 0.2 s.
  EXPECT_NEAR(sessions[0]["seconds_since_ping"].get<double>(), 0.2, 1e-6);
  EXPECT_EQ(sessions[3]["kind"], "multicast_relay");
  EXPECT_EQ(sessions[3]["peer"], "");
  // The service manager's status line counts the network relays, not the local sinks.
  EXPECT_EQ(stats_->relay_count.load(), 2u);
  EXPECT_EQ(stats_->sender_count.load(), 0u);

  auto diag = json::parse(files::read_text(settings_.sidecar_dir / "diag.json"));
  EXPECT_EQ(diag["jack"]["xrun_count"], 3);
  EXPECT_EQ(diag["process"]["max_us_window"], 1000);
  // 4333.333 is 256 / 48000 s, 5333.333 µs, less the 1000 µs cycle recorded above.
  EXPECT_NEAR(diag["process"]["headroom_us"].get<double>(), 4333.333, 0.001);
  EXPECT_EQ(diag["ingest"].dump(), R"([{"slot":0,"drops":0},{"slot":1,"drops":0},{"slot":2,"drops":0},{"slot":3,"drops":0}])");
  EXPECT_EQ(diag["relay_sessions"][0]["name"], "r");
  // The window restarts after each write.
  pass(200ms);
  EXPECT_EQ(json::parse(files::read_text(settings_.sidecar_dir / "diag.json"))["process"]["max_us_window"], 0);
}

// What a reload looks like to the broadcast side: one server goes, the next takes its
// socket and sessions, and datagrams that arrive in between are answered.
TEST_P(BroadcastServerTest, RelaysAndSendersOutliveTheirServer) {
  auto& ingest_log = test::LogCapture::of("vantle_mixer::ingest");
  ingest_log.clear();
  // With a slot, this server and the ones built after it hand over their socket and sessions.
  slot_ = std::make_shared<HandoverSlot>();
  ingest_.slot_count = 4;
  // Each entry is name, channel count and first slot, as the log lines and start_slot checks below
  // show.
  ingest_.sender = {{"tx", 1, 0}, {"mono", 1, 1}, {"leaving", 1, 3}};
  build();
  Peer relay, other, tx, mono, leaving, late;
  const auto relay_id = register_relay(relay, "r");
  const auto other_id = register_relay(other, "o");
  ASSERT_TRUE((*commands_).send(SetSessionDelayCommand{"o", 1.0f}));
  std::map<std::string, std::uint32_t> sender_ids;
  // One pass per sender registration; each answer carries that sender's session id.
  for (auto [peer, name] : {std::pair{&tx, "tx"}, {&mono, "mono"}, {&leaving, "leaving"}}) {
    peer->send(address_, protocol::wire::encode_register_tx(2, 1, name));
    pass();
    auto accept = protocol::wire::decode_accept_tx(peer->receive());
    ASSERT_TRUE(accept) << name;
    sender_ids[name] = accept->session;
  }
  pass(200ms);  // the status files' beat
  EXPECT_EQ(stats_->relay_count.load(), 2u);
  EXPECT_EQ(stats_->sender_count.load(), 3u);
  push_block(0, 0.5f);
  pass();
  // Kept so the sequence of the next server's first packet can be compared with it.
  const auto before = protocol::wire::decode_audio(relay.receive_all().at(0));
  ASSERT_TRUE(before);

  // The next configuration: "r" hears monitor now, "o" has no delay any more, "tx"
  // moves to slot 2, "mono" became stereo and "leaving" is gone.
  const auto port = server_->local_endpoint().port();
  // Destroying the server leaves its socket and sessions in slot_ for the next build.
  server_.reset();
  // The rewritten files stand for the next configuration: r moves to monitor and o's delay is
  // dropped.
  files::replace(settings_.assignments_file, R"({"assignments":{"r":"monitor","o":"main"}})",
                 files::Durability::kRenameOnly);
  files::replace(settings_.delays_file, R"({"delays":{}})", files::Durability::kRenameOnly);
  relay.send(address_, protocol::wire::encode_ping(relay_id));  // arrive while no server runs
  late.send(address_, protocol::wire::encode_register(2, "late"));
  // tx moves to slot 2, mono becomes stereo and leaving is no longer listed.
  ingest_.sender = {{"tx", 1, 2}, {"mono", 2, 1}};
  build();
  ASSERT_EQ(server_->local_endpoint().port(), port);
  // The first pass answers the PING and the REGISTER that waited in the carried socket.
  pass();
  EXPECT_EQ(protocol::wire::decode_pong(relay.receive()), relay_id);
  const auto accept = protocol::wire::decode_accept(late.receive());
  ASSERT_TRUE(accept);
  EXPECT_GT(accept->session, std::max(relay_id, other_id)) << "ids are never given twice";

  ASSERT_EQ(server_->sessions().count(relay_id), 1u);
  const auto& carried = server_->sessions().at(relay_id);
  EXPECT_EQ(carried.name, "r");
  EXPECT_EQ(carried.peer, relay.endpoint());
  EXPECT_EQ(carried.bus, handoff::Feed::kMonitor);
  // The packet counter carried over: one audio packet before the handover.
  EXPECT_EQ(carried.total_pkts, 1u);
  EXPECT_EQ(server_->sessions().at(other_id).delay_ms, 0.0f);
  // Bus 1 feeds monitor, r's new assignment.
  push_block(1, 0.25f);
  pass();
  auto after = relay.receive_all();
  ASSERT_EQ(after.size(), 1u);
  const auto audio = protocol::wire::decode_audio(after[0]);
  EXPECT_EQ(audio->session, relay_id);
  EXPECT_EQ(audio->sequence, before->sequence + 1) << "the sequence goes on";

  const auto& senders = server_->ingest().sessions();
  ASSERT_EQ(senders.size(), 1u);
  ASSERT_EQ(senders.count(sender_ids["tx"]), 1u);
  // tx keeps its id and moves to slot 2; mono is dropped for registering 1 channel where 2 are now
  // configured, and leaving for being unlisted.
  EXPECT_EQ(senders.at(sender_ids["tx"]).start_slot, 2u);
  EXPECT_EQ(ingest_log.matching("name=mono dropped: configured for 2ch, registered with 1ch").size(), 1u);
  EXPECT_EQ(ingest_log.matching("name=leaving dropped: no longer in the allow-list").size(), 1u);
  const float frame = 0.5f;
  tx.send(address_, protocol::wire::encode_audio_tx(sender_ids["tx"], 1, 1, &frame, 1));
  pass();
  // The sample tx sent is read from the ingest ring of slot 2, the slot the new configuration gave
  // it.
  auto slots = handoff_->rt_ingest_sinks();
  float sample = 0;
  ASSERT_TRUE(slots[2].pop(sample)) << "the sender's audio lands in its new slot";
  EXPECT_NEAR(sample, 0.5f, 1e-4);
}

TEST_P(BroadcastServerTest, ANewPortDropsTheSessionsButNotTheIdSeries) {
  slot_ = std::make_shared<HandoverSlot>();
  build();
  Peer relay;
  const auto first = register_relay(relay, "r");
  const auto old_port = server_->local_endpoint().port();
  {
    Peer probe;  // a port that is free, for the next configuration
    // The probe's socket closes at the end of the scope, freeing the port for the server built
    // next.
    port_ = probe.endpoint().port();
  }
  replace_server();
  EXPECT_EQ(server_->local_endpoint().port(), port_);
  EXPECT_NE(port_, old_port);
  // The sessions belonged to the old port, so none are carried over.
  EXPECT_TRUE(server_->sessions().empty());
  server_.reset();
  // The server on the new port left its (empty) state in turn; a relay registering
  // with the one after it still gets a fresh id.
  port_ = 0;
  build();
  EXPECT_GT(register_relay(relay, "r"), first);
}

// A server that outlived the wait for it must not hand stale sessions to a later one.
TEST_P(BroadcastServerTest, AServerThatEndsAfterItsSuccessorStartedLeavesNothing) {
  slot_ = std::make_shared<HandoverSlot>();
  build();
  Peer relay;
  register_relay(relay, "r");
  // Moving the server out keeps it alive while build starts its successor, which finds the slot
  // still empty.
  auto stale = std::move(server_);
  build();  // took over while the old one still runs
  // The stale server ends only now, after its successor started; whatever it leaves must not reach
  // a later build.
  stale.reset();
  EXPECT_TRUE(server_->sessions().empty());
  server_.reset();
  build();
  // Neither the stale server nor the middle one passed sessions on.
  EXPECT_TRUE(server_->sessions().empty());
}

// The status files are written by a thread of their own: a disk that stalls for
// 200 ms at each write (longer than the bus ring holds) costs the relays nothing.
TEST_P(BroadcastServerTest, AStalledStatusWriteLosesNoBlock) {
  constexpr std::uint16_t kBlock = 960;  // 20 ms: the ring holds 8 blocks, 160 ms
  // 60 blocks of 20 ms last 1.2 s; with the 300 ms wait after, the run stays under the two seconds
  // a never-pinging relay is sent audio.
  constexpr int kBlocks = 60;
  settings_.frames = kBlock;
  std::atomic<int> stalls{0};
  // Runs before each status write, so every write stalls 200 ms on the writer's thread.
  settings_.before_status_write = [&stalls] {
    ++stalls;
    std::this_thread::sleep_for(200ms);
  };
  auto [sender, receiver] = CommandChannel::open();
  // Built without the fixture's helpers: no slot, its own handoff of 960-frame blocks, and real
  // time instead of pass().
  auto server = std::make_unique<BroadcastServer>(settings_, stats_, feeds_, std::move(receiver));
  handoff::RtHandoff handoff(kBlock, 4);
  server->attach(handoff.network_ends());
  auto bus = handoff.rt_sinks();
  const auto address = net::Endpoint::loopback(server->local_endpoint().port());
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<StopSignal>();
  // From here the server runs on its own threads until stop is requested; start takes ownership of
  // it.
  BroadcastServer::start(std::move(server), Lifeline(running, stop));

  Peer relay;
  relay.send(address, protocol::wire::encode_register(2, "r"));
  // No pass is needed: the running server answers within the receive timeout.
  auto accept = protocol::wire::decode_accept(relay.receive());
  ASSERT_TRUE(accept);
  std::vector<std::vector<std::uint8_t>> received;
  std::atomic<bool> fed{false};
  // Collects datagrams until a receive times out after the feeding has ended.
  std::thread listener([&] {
    for (;;) {
      auto d = relay.receive();
      if (!d.empty()) {
        received.push_back(std::move(d));
      } else if (fed) {
        return;
      }
    }
  });
  // Block k carries k / 1000 on the left: what arrives shows which blocks did.
  std::vector<float> block(2 * kBlock);
  const auto started = std::chrono::steady_clock::now();
  for (int k = 0; k < kBlocks; ++k) {
    // Pushing on a real 20 ms beat lets the ring fill while the writer sleeps.
    std::this_thread::sleep_until(started + k * 20ms);
    // For k = 37 the left sample is 0.037 * 32767 = 1212.379, sent as 1212, and 1212 * 1000 /
    // 32767 = 36.99 rounds back to 37.
    std::fill(block.begin(), block.end(), static_cast<float>(k) / 1000.0f);
    bus[0].push_stereo_block(block.data(), kBlock);
  }
  std::this_thread::sleep_for(300ms);
  fed = true;
  listener.join();
  stop->request_stop();
  // Stopping must let the status writer finish its stalled write and exit within five seconds.
  EXPECT_TRUE(stop->wait_for_workers(5s)) << "the writer ends after its last write";

  // At least two stalled writes took place during the run.
  EXPECT_GE(stalls.load(), 2);
  std::vector<int> blocks;
  for (const auto& d : received) {
    auto audio = protocol::wire::decode_audio(d);
    ASSERT_TRUE(audio);
    blocks.push_back(static_cast<int>(std::lround(protocol::wire::sample_at(audio->samples, 0) * 1000.0 / 32767.0)));
  }
  std::vector<int> expected(kBlocks);
  for (int k = 0; k < kBlocks; ++k) expected[k] = k;
  // Every block, in order, none missing or repeated.
  EXPECT_EQ(blocks, expected);
}

TEST_P(BroadcastServerTest, JunkNeverStopsTheAudio) {
  Peer relay, flood;
  register_relay(relay, "r");
  // A fixed seed makes the junk the same on every run.
  std::mt19937 random(1);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) {
      // Lengths 0 to 63, so empty datagrams are among them.
      std::vector<std::uint8_t> junk(random() % 64);
      for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
      if (!junk.empty() && junk[0] == 1) junk[0] = 9;  // registrations are tested elsewhere
      flood.send(address_, junk);
    }
    push_block(0, 0.5f);
    // The clock never moves, so the never-pinging relay stays inside its first two seconds and
    // gets every block.
    pass();
  }
  // One packet per round: 20 blocks despite 4000 junk datagrams.
  EXPECT_EQ(relay.receive_all().size(), 20u);
}

// Names the two runs of each test after the send path.
INSTANTIATE_TEST_SUITE_P(SendPaths, BroadcastServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Batched" : "OnePerRelay"; });

}  // namespace
}  // namespace vantle::broadcast
