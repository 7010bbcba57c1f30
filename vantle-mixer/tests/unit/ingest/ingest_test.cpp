// Sender sessions: acceptance rules, the sequence rule, delivery into the slot
// rings and eviction, with real loopback sockets and the test's own clock.
#include "ingest/ingest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "handoff/handoff.hpp"
#include "protocol/wire.hpp"

namespace vantle::ingest {
namespace {

using namespace std::chrono_literals;
namespace wire = protocol::wire;

// The table pins down is_new_sequence: with no previous packet any number is accepted; going back
// by less than a million is late (2000000 then 1000001 is 999999 back), and going back by a
// million or more is taken as a restart (2000000 then 1000000). Equal numbers are duplicates. A
// forward step of any size is new, including one that wraps past 4294967295.
TEST(IngestSequence, LateAndDuplicatePacketsAreOldRestartsAreNew) {
  struct Case {
    std::optional<std::uint32_t> last;
    std::uint32_t s;
    bool fresh;
  };
  for (auto [last, s, fresh] : {Case{std::nullopt, 0, true}, Case{std::nullopt, 4000000000u, true},
                                Case{10, 9, false}, Case{10, 10, false}, Case{10, 11, true},
                                Case{10, 4294967295u, true},        // a huge step forward
                                Case{4294967295u, 0, true},         // wrapping forward
                                Case{2000000, 5, true},             // a million or more back: restarted
                                Case{2000000, 1000001, false},      // just under a million back: late
                                Case{2000000, 1000000, true}}) {
    EXPECT_EQ(is_new_sequence(last, s), fresh) << (last ? *last : -1) << " then " << s;
  }
}

class IngestTest : public ::testing::Test {
 protected:
  // All three sockets bind to loopback port 0, so each gets its own port. That lets other_ act as
  // a second peer that differs only by port. The 200 ms receive timeout makes reply() come back
  // empty instead of blocking when the mixer does not answer.
  IngestTest() : mixer_(net::UdpSocket::create()), sender_(net::UdpSocket::create()), other_(net::UdpSocket::create()) {
    mixer_.bind(net::Endpoint::loopback(0));
    for (auto* s : {&sender_, &other_}) {
      s->bind(net::Endpoint::loopback(0));
      s->set_receive_timeout(200);
    }
    config::IngestConfig cfg;
    cfg.slot_count = 7;
    // The tests read these entries as name, channel count and first slot. studio's two channels go
    // to slots 4 and 5, and phone's single channel goes to slot 6, all within slot_count 7.
    cfg.sender = {{"studio", 2, 4}, {"phone", 1, 6}, {"silent", 0, 0}};
    config::ChannelConfig remote;
    remote.id = "remote";
    remote.label = "Remote studio";
    // Slot 4 is studio's first slot, so channel_of("studio") finds this channel. phone starts at
    // slot 6 and has no channel.
    remote.ingest_slot = 4;
    stats_ = std::make_shared<handoff::EngineStats>(48000, 256, 7);
    handoff_ = std::make_unique<handoff::RtHandoff>(16, 7);
    // The 48000 and 16 passed here come back to the sender as sample_rate and frames in its accept
    // reply.
    state_ = std::make_unique<IngestState>(cfg, std::vector<config::ChannelConfig>{remote}, 48000, 16, stats_);
    state_->attach(handoff_->network_ends().slot_producers);
    // slots_ are the consumer ends of the same rings whose producers were attached to state_, so
    // drain() reads exactly what ingest pushed.
    slots_ = handoff_->rt_ingest_sinks();
  }

  // Delivers what `from` sent to the ingest state, as the broadcast thread would.
  void deliver(net::UdpSocket& from, std::span<const std::uint8_t> bytes) {
    // The bytes really travel over loopback, so the source endpoint that ingest checks against a
    // session's peer is the sending socket's own address.
    from.send_to(bytes, mixer_.local_endpoint());
    std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
    std::size_t length = 0;
    net::Endpoint source;
    Status error;
    mixer_.set_receive_timeout(200);
    ASSERT_EQ(mixer_.receive(buffer, length, source, error), net::UdpSocket::Received::kDatagram);
    std::span<const std::uint8_t> datagram(buffer.data(), length);
    // Registrations get the mixer socket so that ingest can answer them. Every other tag goes to
    // on_audio_tx.
    if (datagram[0] == static_cast<std::uint8_t>(wire::Tag::kRegisterTx)) {
      state_->on_register_tx(datagram, source, now_, mixer_);
    } else {
      state_->on_audio_tx(datagram, source, now_);
    }
  }
  void deliver(net::UdpSocket& from, const std::string& bytes) {
    deliver(from, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  std::vector<std::uint8_t> reply(net::UdpSocket& to) {
    std::vector<std::uint8_t> buffer(wire::kMaxDatagram);
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    // On a timeout this returns an empty vector, which the tests treat as "no answer at all".
    if (to.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) return {};
    buffer.resize(length);
    return buffer;
  }

  std::uint32_t register_as(net::UdpSocket& from, const std::string& name, std::uint8_t channels) {
    deliver(from, wire::encode_register_tx(2, channels, name));
    auto accept = wire::decode_accept_tx(reply(from));
    // 0 stands for a rejected registration. The first session ingest hands out is 0x80000000, as
    // the first test expects.
    return accept ? accept->session : 0;
  }

  std::string audio(std::uint32_t session, std::uint32_t sequence, std::vector<float> interleaved,
                    std::uint8_t channels = 2) {
    // The frame count is the sample count divided by channels. Passing channels on its own lets a
    // test send a count that does not match the registration.
    return wire::encode_audio_tx(session, sequence, channels, interleaved.data(), interleaved.size() / channels);
  }

  std::vector<float> drain(std::size_t slot) {
    std::vector<float> out;
    float x;
    while (slots_[slot].pop(x)) out.push_back(x);
    return out;
  }

  net::UdpSocket mixer_, sender_, other_;
  std::shared_ptr<handoff::EngineStats> stats_;
  std::unique_ptr<handoff::RtHandoff> handoff_;
  std::unique_ptr<IngestState> state_;
  std::vector<handoff::SampleRing::Consumer> slots_;
  // Ingest only ever sees now_, which the tests move forward by hand to test expiry without
  // waiting.
  Clock::time_point now_ = Clock::now();
};

TEST_F(IngestTest, AcceptsAllowListedSendersAndFillsTheirSlots) {
  deliver(sender_, wire::encode_register_tx(1, 2, "studio"));
  auto accept = wire::decode_accept_tx(reply(sender_));
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->version, 1);
  EXPECT_EQ(accept->session, 0x80000000u);
  EXPECT_EQ(accept->sample_rate, 48000u);
  EXPECT_EQ(accept->channels, 2);
  EXPECT_EQ(accept->frames, 16);
  EXPECT_EQ(accept->start_slot, 4);

  deliver(sender_, audio(accept->session, 0, {0.5f, -0.25f, 0.125f, -1.0f}));
  // Slot 4 gets the first channel of each frame (0.5, then 0.125) and slot 5 gets the second. Each
  // sample arrives as a 16-bit code over 32768: 0.5 becomes 16383 and -1.0 becomes -32767.
  EXPECT_EQ(drain(4), (std::vector<float>{16383.0f / 32768, 4095.0f / 32768}));
  EXPECT_EQ(drain(5), (std::vector<float>{-8191.0f / 32768, -32767.0f / 32768}));
  const auto& s = state_->sessions().at(accept->session);
  EXPECT_EQ(s.total_pkts, 1u);
  // The total is a 10-byte header plus 2 frames × 2 channels × 2 bytes.
  EXPECT_EQ(s.total_bytes, 10u + 8u);
  ASSERT_NE(state_->channel_of("studio"), nullptr);
  EXPECT_EQ(state_->channel_of("studio")->label, "Remote studio");
  EXPECT_EQ(state_->channel_of("phone"), nullptr);
}

TEST_F(IngestTest, RejectionsNameTheirReason) {
  struct Case {
    std::uint8_t version, channels;
    const char* name;
    std::uint8_t reason;
  };
  for (auto [version, channels, name, reason] :
       {Case{3, 2, "studio", 2}, Case{2, 2, "stranger", 4}, Case{2, 1, "studio", 5}}) {
    deliver(sender_, wire::encode_register_tx(version, channels, name));
    // A rejection is answered with two bytes, tag 18 and the reason: 2 for the unsupported version
    // 3, 4 for a name not on the list, 5 for a channel count other than the configured one.
    EXPECT_EQ(reply(sender_), (std::vector<std::uint8_t>{18, reason})) << name;
  }
  EXPECT_TRUE(state_->sessions().empty());
  // Too short for its name: no answer at all.
  deliver(sender_, std::vector<std::uint8_t>{16, 2, 2, 9, 'a'});
  EXPECT_TRUE(reply(sender_).empty());
}

TEST_F(IngestTest, OnlyNewPacketsFromTheRegisteredPeerAndChannelCountCount) {
  const auto id = register_as(sender_, "studio", 2);
  deliver(sender_, audio(id, 10, {0.1f, 0.1f}));
  deliver(sender_, audio(id, 9, {0.2f, 0.2f}));          // late
  deliver(sender_, audio(id, 10, {0.3f, 0.3f}));         // duplicate
  deliver(other_, audio(id, 11, {0.4f, 0.4f}));          // another port
  deliver(sender_, audio(id, 11, {0.5f}, 1));            // another channel count
  deliver(sender_, audio(id + 1, 11, {0.6f, 0.6f}));     // unknown session
  // Sequence 11 is still new here because every earlier packet with 11 was rejected for its port,
  // channel count or session before it could advance the sequence. Each of those rejections is
  // left out of total_pkts.
  deliver(sender_, audio(id, 11, {0.7f, 0.7f}));
  auto got = drain(4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], static_cast<float>(wire::encode_sample(0.1f)) / 32768);
  EXPECT_EQ(got[1], static_cast<float>(wire::encode_sample(0.7f)) / 32768);
  EXPECT_EQ(state_->sessions().at(id).total_pkts, 2u);
}

TEST_F(IngestTest, PartialFramesAndShortPayloads) {
  const auto id = register_as(sender_, "studio", 2);
  auto packet = audio(id, 0, {0.5f, 0.5f, 0.25f, 0.25f});
  // A stereo frame is 4 bytes. Removing 3 bytes leaves one whole frame and one stray byte, which
  // is discarded.
  packet.resize(packet.size() - 3);  // one whole frame and one byte of the next
  deliver(sender_, packet);
  EXPECT_EQ(drain(4).size(), 1u);
  packet = audio(id, 1, {0.5f, 0.5f});
  packet.resize(10 + 3);  // less than one frame
  deliver(sender_, packet);
  EXPECT_TRUE(drain(4).empty());
  // Both short packets still count as received even though the second delivered no frames.
  EXPECT_EQ(state_->sessions().at(id).total_pkts, 2u);
}

TEST_F(IngestTest, FullSlotsCountWhatTheyDrop) {
  const auto id = register_as(sender_, "phone", 1);
  const std::size_t capacity = handoff::slot_ring_capacity(16);
  std::vector<float> samples(600, 0.5f);
  std::size_t sent = 0;
  // Each packet adds 600 mono samples. The loop stops at the first total above the ring's
  // capacity, so the overflow, sent - capacity, must show up as drops on slot 6.
  for (std::uint32_t sequence = 0; sent <= capacity; ++sequence, sent += samples.size()) {
    deliver(sender_, audio(id, sequence, samples, 1));
  }
  EXPECT_EQ(stats_->slot_drops(6).load(), sent - capacity);
  EXPECT_EQ(drain(6).size(), capacity);
}

TEST_F(IngestTest, ASecondRegistrationReplacesTheFirst) {
  const auto first = register_as(sender_, "studio", 2);
  const auto second = register_as(other_, "studio", 2);
  // Sessions are numbered one after another. Registering the same name again removes the earlier
  // session, so its audio is then ignored.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(state_->sessions().count(first), 0u);
  deliver(sender_, audio(first, 5, {0.5f, 0.5f}));
  EXPECT_TRUE(drain(4).empty());
  deliver(other_, audio(second, 0, {0.5f, 0.5f}));
  EXPECT_EQ(drain(4).size(), 1u);
}

TEST_F(IngestTest, SilentSendersExpireAfterThreeSecondsAndByeEndsThem) {
  const auto id = register_as(sender_, "studio", 2);
  now_ += 2900ms;
  deliver(sender_, audio(id, 0, {0.1f, 0.1f}));
  // The packet at 2.9 s renews the session, so this expiry looks at exactly 3 s of silence. The
  // next check, half a second later, removes the session.
  now_ += 3000ms;
  state_->expire(now_);
  EXPECT_EQ(state_->sessions().size(), 1u);  // exactly 3 s is not more than 3 s
  now_ += 500ms;
  state_->expire(now_);
  EXPECT_TRUE(state_->sessions().empty());

  const auto again = register_as(sender_, "studio", 2);
  EXPECT_FALSE(state_->on_bye(12345, sender_.local_endpoint()));
  // Only the sender's own socket can end its session.
  EXPECT_TRUE(state_->on_bye(again, other_.local_endpoint()));
  EXPECT_EQ(state_->sessions().size(), 1u);
  EXPECT_TRUE(state_->on_bye(again, sender_.local_endpoint()));
  EXPECT_TRUE(state_->sessions().empty());
}

TEST_F(IngestTest, ASenderWithoutChannelsStaysAliveAndDeliversNothing) {
  const auto id = register_as(sender_, "silent", 0);
  ASSERT_NE(id, 0u);
  std::string packet = wire::encode_audio_tx(id, 0, 0, nullptr, 0);
  // With zero channels, none of these 3000 payload bytes makes a frame, yet the packet is still
  // counted.
  packet += std::string(3000, '\x7f');
  deliver(sender_, packet);
  EXPECT_EQ(state_->sessions().at(id).total_pkts, 1u);
  for (std::size_t slot = 0; slot < 7; ++slot) EXPECT_TRUE(drain(slot).empty());
}

TEST_F(IngestTest, RandomDatagramsNeverReachBeyondTheSlots) {
  const auto studio = register_as(sender_, "studio", 2);
  const auto phone = register_as(sender_, "phone", 1);
  const auto peer = sender_.local_endpoint();
  // A fixed seed makes the 20000 datagrams the same on every run.
  std::mt19937 random(3);
  std::vector<std::uint8_t> datagram;
  for (int i = 0; i < 20000; ++i) {
    datagram.resize(random() % wire::kMaxDatagram);
    for (auto& b : datagram) b = static_cast<std::uint8_t>(random());
    if (datagram.size() >= 10) {
      datagram[0] = 19;
      const std::uint32_t id = i % 3 == 0 ? studio : i % 3 == 1 ? phone : static_cast<std::uint32_t>(random());
      std::memcpy(&datagram[1], &id, 4);
      // Byte 9 holds the channel count. Cycling 0–3 sometimes matches studio's 2 or phone's 1, so
      // some random payloads really are written.
      datagram[9] = static_cast<std::uint8_t>(i % 4);  // sometimes the right channel count
    }
    // Every fifth datagram comes from other_, which must be rejected for either session.
    state_->on_audio_tx(datagram, i % 5 == 0 ? other_.local_endpoint() : peer, now_);
    if (datagram.size() >= 4) {
      datagram[0] = 16;
      state_->on_register_tx(datagram, peer, now_, mixer_);
    }
    // Draining after every datagram keeps the rings empty, so a drop can only mean a write to a
    // slot that should never be written.
    for (std::size_t slot = 0; slot < 7; ++slot) drain(slot);
  }
  // Only the two senders' slots ever received anything.
  for (std::size_t slot : {0u, 1u, 2u, 3u}) EXPECT_EQ(stats_->slot_drops(slot).load(), 0u);
}

}  // namespace
}  // namespace vantle::ingest
