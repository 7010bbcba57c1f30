// A relay's session with the broadcast server: who it is, where its audio goes and
// what it has been sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "broadcast/feed.hpp"
#include "util/udp.hpp"

namespace vantle::broadcast {

using Clock = std::chrono::steady_clock;

struct RelaySession {
  std::uint32_t id = 0;
  std::string name;
  net::Endpoint peer;
  std::uint8_t version = 0;
  Feed bus = Feed::kMain;
  float delay_ms = 0.0f;
  Clock::time_point last_ping;
  Clock::time_point created;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_pkts = 0;
};

}  // namespace vantle::broadcast
