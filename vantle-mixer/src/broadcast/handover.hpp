// What a broadcast server hands to its successor when a reload replaces its `Mixer`:
// the bound socket with whatever arrived meanwhile, the relay and sender sessions and
// the sequence counters, so that listeners and senders go on without noticing. The
// slot lives as long as the process; session ids are counted in it, so no id is
// handed out twice.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/relay_session.hpp"
#include "ingest/ingest.hpp"
#include "protocol/session_ids.hpp"
#include "util/udp.hpp"

namespace vantle::broadcast {

struct Handover {
  net::UdpSocket socket;  // bound to 0.0.0.0:port, non-blocking
  std::uint16_t port = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t frames = 0;  // F, as the relays were told in ACCEPT
  std::map<std::uint32_t, RelaySession> relays;
  std::vector<ingest::IngestSession> senders;
  std::uint32_t audio_sequence = 0;
  std::array<std::uint32_t, 3> multicast_sequence{};
  std::map<std::string, Clock::time_point> multicast_relays;
};

class HandoverSlot {
 public:
  // A server takes what its predecessor left (if anything) when it is built, and
  // with it the right to leave something for its own successor: a predecessor that
  // deposits after that (it outlived the wait for it) is too late and is refused,
  // so the next server never finds stale sessions. Any thread.
  struct Taken {
    std::optional<Handover> handover;
    std::uint64_t ticket = 0;
  };
  Taken take() {
    std::lock_guard lock(mutex_);
    Taken taken{std::move(handover_), ++ticket_};
    handover_.reset();
    return taken;
  }

  // Leaves `handover` for the next server unless a server was built after the one
  // holding `ticket`. Returns whether it was kept. Any thread.
  bool put(std::uint64_t ticket, Handover handover) {
    std::lock_guard lock(mutex_);
    if (ticket != ticket_) return false;
    handover_ = std::move(handover);
    return true;
  }

  protocol::SessionIds& ids() { return ids_; }

 private:
  std::mutex mutex_;
  std::optional<Handover> handover_;
  std::uint64_t ticket_ = 0;
  protocol::SessionIds ids_;
};

}  // namespace vantle::broadcast
