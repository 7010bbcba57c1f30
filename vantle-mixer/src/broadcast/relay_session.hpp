// A relay's session with the broadcast server: who it is, where its audio goes and
// what it has been sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "handoff/feed.hpp"
#include "util/udp.hpp"

namespace vantle::broadcast {

using Clock = std::chrono::steady_clock;

struct RelaySession {
  std::uint32_t id = 0;
  std::string name;
  net::Endpoint peer;
  std::uint8_t version = 0;
  handoff::Feed bus = handoff::Feed::kMain;
  float delay_ms = 0.0f;
  Clock::time_point last_ping;
  Clock::time_point created;
  // Whether a PING came from the peer: until then the session may be a forged
  // REGISTER, and gets audio only for a while after `waiting_since` (its REGISTER,
  // or the first of its peer's unanswered ones).
  bool answered = false;
  Clock::time_point waiting_since;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_pkts = 0;
};

// How many relay sessions one server keeps: a flood of registrations, spoofed or not,
// cannot grow the table or the mixer's output without end.
struct RelayLimits {
  std::size_t max_relays = 4096;
  std::size_t max_per_address = 64;  // sessions from one IP address, any port
};

}  // namespace vantle::broadcast
