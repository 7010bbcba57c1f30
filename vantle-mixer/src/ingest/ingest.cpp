/*
 * Runs the ingest side of the broadcast thread: a REGISTER_TX is decoded and checked against
 * version, allow-list name and channel count, any prior session of that name is evicted, a fresh
 * id is drawn and ACCEPT_TX is sent before the session is recorded. AUDIO_TX packets are matched
 * to a session by id, peer and channel count, decoded from 16-bit samples, and passed through a
 * jitter buffer or written straight to the slot output. Each session's path is built lazily by
 * `path_of`, only after `attach` has supplied the rings. `service` turns the output's underrun
 * count and the engine's xrun count into per-pass deltas. `release` and `adopt` carry sessions to
 * the next instance, whose paths are rebuilt on first use.
 */
#include "ingest/ingest.hpp"

#include <fmt/format.h>

#include "protocol/wire.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vantle::ingest {

namespace {

namespace wire = protocol::wire;

// Looked up once, on the first call; later calls reuse the same reference.
spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::ingest");
  return instance;
}

// Used by `expire`: a session is evicted only when its gap is strictly longer than this.
constexpr auto kStaleAfter = std::chrono::seconds(3);
// Both the restart test in `is_new_sequence` and the lost-packet count in `deliver_direct` treat a
// distance this large or larger as a restarted sender, not as lateness.
constexpr std::uint32_t kRestartDistance = 1'000'000;

std::string session_text(std::uint32_t id) { return fmt::format("0x{:08x}", id); }

}  // namespace

// Uses unsigned differences, so wrapping counts as new. With last 10, s 8 gives 2 (late, false); s
// 10 gives 0 (duplicate, false); last 4294967295 and s 0 gives a huge difference (true). No last
// means true.
bool is_new_sequence(std::optional<std::uint32_t> last, std::uint32_t s) {
  return !(last && *last >= s && *last - s < kRestartDistance);
}

IngestState::IngestState(const config::IngestConfig& ingest, const std::vector<config::ChannelConfig>& channels,
                         std::uint32_t sample_rate, std::uint16_t frames, std::shared_ptr<handoff::EngineStats> stats,
                         std::shared_ptr<protocol::SessionIds> ids)
    : sample_rate_(sample_rate),
      frames_(frames),
      jitter_ms_(static_cast<std::uint32_t>(ingest.jitter_ms)),
      stats_(std::move(stats)),
      ids_(ids ? std::move(ids) : std::make_shared<protocol::SessionIds>()) {
  for (const auto& sender : ingest.sender) {
    // A name listed twice keeps its later entry.
    allow_list_[sender.name] = {sender.channels, sender.start_slot};
    // The last channel reading the sender's first slot names it.
    for (const auto& channel : channels) {
      if (channel.ingest_slot && *channel.ingest_slot == sender.start_slot) {
        fed_channels_[sender.name] = {channel.id, channel.label};
      }
    }
  }
  if (ingest.slot_count > 0) {
    log::get("vantle_mixer::broadcast")
        .info("ingest enabled: {} slot(s), {} allow-list entry(s)", ingest.slot_count, ingest.sender.size());
  }
}

// At 20 ms and 48000 Hz: (60 + 200) * 48000 / 1000 = 12480 samples. The arithmetic is done in 64
// bits because `jitter_ms` is 64-bit.
std::size_t slot_samples_for(std::uint64_t jitter_ms, std::uint32_t sample_rate) {
  if (jitter_ms == 0) return 0;
  // The target, the headroom above it before it counts as overfull (another target or
  // more), and room for a long packet on top.
  return static_cast<std::size_t>((3 * jitter_ms + 200) * sample_rate / 1000);
}

// Entries live in a std::map, so the returned pointer stays valid until `forget` or `release`
// erases that entry.
IngestState::Path* IngestState::path_of(const IngestSession& session) {
  if (session.channels == 0 || slot_rings_.empty()) return nullptr;
  auto it = paths_.find(session.id);
  if (it != paths_.end()) return &it->second;
  Path path;
  path.output = std::make_unique<SlotOutput>(slot_rings_, session.start_slot, session.channels, *stats_);
  // The current counters become the baseline, so the first `service` reports only events that
  // happen after the path exists.
  path.underruns_seen = path.output->underruns();
  path.xruns_seen = stats_->totals().xrun_count.load(std::memory_order_relaxed);
  if (jitter_ms_ > 0) {
    path.buffer = std::make_unique<JitterBuffer>(
        JitterBuffer::Settings{session.name, session.channels, sample_rate_, jitter_ms_, path.output->capacity()},
        *path.output);
  }
  return &paths_.emplace(session.id, std::move(path)).first->second;
}

void IngestState::forget(std::uint32_t id) { paths_.erase(id); }

void IngestState::attach(std::vector<handoff::SampleRing::Producer> slot_rings) {
  slot_rings_ = std::move(slot_rings);
}

const FedChannel* IngestState::channel_of(const std::string& sender) const {
  auto it = fed_channels_.find(sender);
  return it == fed_channels_.end() ? nullptr : &it->second;
}

// A datagram that fails to decode gets no reply; each of the three rejections is answered. If
// sending the accept fails, the prior session has already been evicted and no new one is recorded.
void IngestState::on_register_tx(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                                 Clock::time_point now, net::UdpSocket& socket) {
  wire::WireError error{};
  auto reg = wire::decode_register_tx(datagram, &error);
  if (!reg) {
    log::warn_limited(logger(), warnings_.bad_register, now, "bad REGISTER_TX from {}: {}", from.to_string(),
                      wire::error_name(error));
    return;
  }
  if (!wire::supported_version(reg->version)) {
    (void)socket.send_to(wire::encode_reject_tx(wire::kRejectUnsupportedVersion), from);
    log::warn_limited(logger(), warnings_.reject_version, now, "REJECT_TX v{} from {}", reg->version,
                      from.to_string());
    return;
  }
  auto allowed = allow_list_.find(reg->name);
  if (allowed == allow_list_.end()) {
    (void)socket.send_to(wire::encode_reject_tx(wire::kRejectUnknownSender), from);
    log::warn_limited(logger(), warnings_.reject_unknown, now, "REJECT_TX unknown sender '{}' from {}", reg->name,
                      from.to_string());
    return;
  }
  if (reg->channels != allowed->second.channels) {
    (void)socket.send_to(wire::encode_reject_tx(wire::kRejectChannelMismatch), from);
    log::warn_limited(logger(), warnings_.reject_channels, now, "REJECT_TX '{}' wants {}ch, config {}ch", reg->name,
                      reg->channels, allowed->second.channels);
    return;
  }
  if (auto prior = by_name_.find(reg->name); prior != by_name_.end()) {
    logger().info("ingest evict prior session={} name={}", session_text(prior->second), reg->name);
    forget(prior->second);
    sessions_.erase(prior->second);
    by_name_.erase(prior);
  }
  const std::uint32_t id = ids_->next_sender();

  const auto& entry = allowed->second;
  // Only the low 16 bits of the start slot go on the wire; the session keeps the full value.
  const auto accept = wire::encode_accept_tx(reg->version, id, sample_rate_, entry.channels, frames_,
                                             static_cast<std::uint16_t>(entry.start_slot & 0xFFFF));
  if (auto err = socket.send_to(accept, from)) {
    log::warn_limited(logger(), warnings_.send_accept, now, "send ACCEPT_TX: {}", err->joined());
    return;
  }
  logger().info("ACCEPT_TX session={} name={} peer={} v{} channels={} start_slot={}", session_text(id), reg->name,
                from.to_string(), reg->version, entry.channels, entry.start_slot);

  IngestSession session;
  session.id = id;
  session.name = reg->name;
  session.peer = from;
  session.version = reg->version;
  session.channels = entry.channels;
  session.start_slot = entry.start_slot;
  session.last_packet = now;
  session.created = now;
  by_name_[reg->name] = id;
  sessions_[id] = std::move(session);
}

// A datagram that does not match is dropped silently with no counter: no sessions, undecodable,
// unknown id, another peer, or another channel count.
void IngestState::on_audio_tx(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                              Clock::time_point now) {
  if (sessions_.empty()) return;
  auto packet = wire::decode_audio_tx(datagram);
  if (!packet) return;
  auto it = sessions_.find(packet->session);
  if (it == sessions_.end()) return;
  IngestSession& s = it->second;
  if (!(from == s.peer) || packet->channels != s.channels) return;
  Path* path = path_of(s);
  const bool buffered = path && path->buffer;
  // Without a jitter buffer a packet older than the last one is dropped here; the
  // buffer puts such packets back in order itself.
  if (!buffered && !is_new_sequence(s.last_seq, packet->sequence)) {
    ++s.receive.late;
    return;
  }

  // A sender allowed with no channels keeps its session alive but carries no audio.
  const std::size_t frame_bytes = 2u * std::max<std::size_t>(s.channels, 1);
  // A trailing partial frame is ignored. With 2 channels and a 1922-byte payload: 1922 / 4 = 480
  // frames, and 2 bytes are left unread.
  const std::size_t frames = s.channels == 0 ? 0 : packet->payload.size() / frame_bytes;
  samples_.resize(frames * s.channels);
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    // Little-endian: the low byte comes first, and the 16-bit value is reinterpreted as signed.
    const auto raw = static_cast<std::int16_t>(packet->payload[2 * i] | (packet->payload[2 * i + 1] << 8));
    samples_[i] = wire::decode_sample(raw);
  }
  if (buffered) {
    // When the buffer refuses the packet, neither `last_packet` nor the counters move, so a sender
    // whose packets are all refused expires after 3 s.
    if (!path->buffer->on_packet(packet->sequence, samples_, now, s.receive)) return;
  } else if (path) {
    deliver_direct(s, packet->sequence, *path, frames);
  }
  // Only forward moves update it, so a late packet reordered by the buffer never moves it back.
  if (is_new_sequence(s.last_seq, packet->sequence)) s.last_seq = packet->sequence;
  s.last_packet = now;
  s.total_bytes += datagram.size();
  s.total_pkts += 1;
}

// Called before `last_seq` is updated, and only for sequences that `is_new_sequence` accepted.
void IngestState::deliver_direct(IngestSession& session, std::uint32_t sequence, Path& path, std::size_t frames) {
  // Numbers skipped going forward are packets lost on the way.
  if (session.last_seq) {
    // Computed modulo 2^32. With last 100 and sequence 103, 2 packets count as lost; with last
    // 4294967295 and sequence 0, none. A restart jump makes this huge, and the check below keeps
    // it out of the count.
    const std::uint32_t skipped = sequence - *session.last_seq - 1;
    if (skipped < kRestartDistance) session.receive.lost += skipped;
  }
  path.output->write(samples_.data(), frames);
}

// Sessions without a path are skipped. Unsigned subtraction keeps the deltas right across a
// counter wrap.
void IngestState::service(Clock::time_point now) {
  const std::uint32_t period = stats_->buffer_size.load(std::memory_order_relaxed);
  const std::uint32_t xruns = stats_->totals().xrun_count.load(std::memory_order_relaxed);
  for (auto& [id, session] : sessions_) {
    Path* path = path_of(session);
    if (!path) continue;
    const std::uint64_t underruns = path->output->underruns();
    const JitterBuffer::Events events{underruns - path->underruns_seen, xruns - path->xruns_seen};
    path->underruns_seen = underruns;
    path->xruns_seen = xruns;
    session.receive.underruns += events.underruns;
    if (path->buffer) {
      path->buffer->service(now, period, events, session.receive);
    } else {
      const auto queued = path->output->queued(now);
      // With 960 samples queued at 48000 Hz this gives 20 ms; no reading gives 0.
      session.receive.fill_ms = queued ? 1000.0 * static_cast<double>(*queued) / sample_rate_ : 0.0;
    }
  }
}

bool IngestState::on_bye(std::uint32_t id, const net::Endpoint& from) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  // A BYE from the wrong peer still returns true, because the id does belong to a sender.
  if (!(it->second.peer == from)) return true;
  logger().info("ingest bye session={} name={}", session_text(id), it->second.name);
  forget(id);
  by_name_.erase(it->second.name);
  sessions_.erase(it);
  return true;
}

// Paths are not carried over; `path_of` builds new ones against this instance's rings.
void IngestState::adopt(std::vector<IngestSession> carried) {
  for (auto& session : carried) {
    auto allowed = allow_list_.find(session.name);
    if (allowed == allow_list_.end()) {
      logger().info("carried sender session={} name={} dropped: no longer in the allow-list", session_text(session.id),
                    session.name);
      continue;
    }
    if (allowed->second.channels != session.channels) {
      logger().info("carried sender session={} name={} dropped: configured for {}ch, registered with {}ch",
                    session_text(session.id), session.name, allowed->second.channels, session.channels);
      continue;
    }
    session.start_slot = allowed->second.start_slot;
    by_name_[session.name] = session.id;
    sessions_[session.id] = std::move(session);
  }
}

std::vector<IngestSession> IngestState::release() {
  std::vector<IngestSession> all;
  for (auto& [id, session] : sessions_) all.push_back(std::move(session));
  sessions_.clear();
  by_name_.clear();
  // Clearing the paths destroys every `SlotOutput` and jitter buffer; the sessions that were
  // handed over no longer refer to them.
  paths_.clear();
  return all;
}

void IngestState::expire(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_packet > kStaleAfter) {
      logger().info("ingest evict stale session={} name={}", session_text(it->first), it->second.name);
      forget(it->first);
      by_name_.erase(it->second.name);
      // `erase` returns the next iterator, which keeps the loop valid while entries are removed.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantle::ingest
