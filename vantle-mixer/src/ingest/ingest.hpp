// Remote senders streaming audio into the mixer's ingest slots over the broadcast
// port: the allow-list, the sender sessions, the sequence rule for late and
// duplicate packets, and the path from a packet to the slot rings. Runs on the
// broadcast thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/sample_ring.hpp"
#include "ingest/jitter_buffer.hpp"
#include "ingest/slot_output.hpp"
#include "protocol/session_ids.hpp"
#include "util/log_limit.hpp"
#include "util/udp.hpp"

namespace vantle::ingest {

struct IngestSession {
  std::uint32_t id = 0;
  std::string name;
  net::Endpoint peer;  // only AUDIO_TX from exactly here counts
  std::uint8_t version = 0;
  std::uint8_t channels = 0;
  std::uint64_t start_slot = 0;
  std::optional<std::uint32_t> last_seq;
  Clock::time_point last_packet;
  Clock::time_point created;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_pkts = 0;
  ReceiveStats receive;
};

// The configured channel a sender feeds (by its first slot), for the status files.
struct FedChannel {
  std::string id;
  std::string label;
};

// Whether a packet with sequence `s` is new after `last`: not when it repeats or is
// late by less than a million; a jump back of a million or more is a restarted sender.
bool is_new_sequence(std::optional<std::uint32_t> last, std::uint32_t s);

// Samples each slot ring must hold for a jitter buffer of `jitter_ms` (0: no need).
std::size_t slot_samples_for(std::uint64_t jitter_ms, std::uint32_t sample_rate);

class IngestState {
 public:
  // Session ids come from `ids` (the process's series), or from a series of its own.
  IngestState(const config::IngestConfig& ingest, const std::vector<config::ChannelConfig>& channels,
              std::uint32_t sample_rate, std::uint16_t frames, std::shared_ptr<handoff::EngineStats> stats,
              std::shared_ptr<protocol::SessionIds> ids = nullptr);

  // The producer ends of the slot rings, in slot order.
  void attach(std::vector<handoff::SampleRing::Producer> slot_rings);

  void on_register_tx(std::span<const std::uint8_t> datagram, const net::Endpoint& from, Clock::time_point now,
                      net::UdpSocket& socket);
  void on_audio_tx(std::span<const std::uint8_t> datagram, const net::Endpoint& from, Clock::time_point now);
  // Ends the sender session `id` when `from` is its peer (a BYE from elsewhere is
  // ignored); false when no sender has the id.
  bool on_bye(std::uint32_t id, const net::Endpoint& from);
  // Ends every session silent for more than 3 s.
  void expire(Clock::time_point now);
  // Once per pass: keeps every sender's buffer at its fill and its counters current.
  void service(Clock::time_point now);
  // The configured jitter buffer, ms (0: none).
  std::uint32_t jitter_ms() const { return jitter_ms_; }

  const std::map<std::uint32_t, IngestSession>& sessions() const { return sessions_; }

  // Sessions carried over from the previous `Mixer`: each keeps its id, peer and
  // counters and takes its slots from this allow-list; a sender no longer allowed, or
  // allowed with another channel count, is dropped with an info line.
  void adopt(std::vector<IngestSession> carried);
  // Hands every session over (for the next `Mixer`), leaving none here.
  std::vector<IngestSession> release();
  // The channel a sender feeds, if a configured channel reads its first slot.
  const FedChannel* channel_of(const std::string& sender) const;

 private:
  struct Allowed {
    std::uint8_t channels;
    std::uint64_t start_slot;
  };

  // How one sender's audio reaches its slots.
  struct Path {
    std::unique_ptr<SlotOutput> output;
    std::unique_ptr<JitterBuffer> buffer;  // none without a jitter buffer
    std::uint64_t underruns_seen = 0;
    std::uint32_t xruns_seen = 0;
  };
  // The session's path, made once the slot rings are attached; null before.
  Path* path_of(const IngestSession& session);
  // Delivers a packet's audio straight to the slots, as it comes.
  void deliver_direct(IngestSession& session, std::uint32_t sequence, Path& path, std::size_t frames);
  void forget(std::uint32_t id);

  std::uint32_t sample_rate_;
  std::uint16_t frames_;
  std::uint32_t jitter_ms_;
  std::map<std::uint32_t, Path> paths_;
  std::vector<float> samples_;  // a packet's audio, decoded
  std::shared_ptr<handoff::EngineStats> stats_;
  std::map<std::string, Allowed, std::less<>> allow_list_;
  std::map<std::string, FedChannel, std::less<>> fed_channels_;
  std::map<std::uint32_t, IngestSession> sessions_;
  std::map<std::string, std::uint32_t, std::less<>> by_name_;
  std::shared_ptr<protocol::SessionIds> ids_;
  std::vector<handoff::SampleRing::Producer> slot_rings_;
  // Warnings caused by what arrives from the network: about a line a second each.
  struct NetworkWarnings {
    log::LineLimit bad_register, reject_version, reject_unknown, reject_channels, send_accept;
  } warnings_;
};

}  // namespace vantle::ingest
