// Session ids of one process: relay ids count from 1, sender ids from 0x80000000,
// and neither is handed out twice while the process runs, whichever broadcast
// server asks (a reload replaces the server, not the listeners).
#pragma once

#include <atomic>
#include <cstdint>

namespace vantle::protocol {

class SessionIds {
 public:
  static constexpr std::uint32_t kFirstRelay = 1;
  static constexpr std::uint32_t kFirstSender = 0x80000000u;

  // Any thread. At the end of the number space the series wrap: relay ids skip 0,
  // sender ids start again at 0x80000000.
  std::uint32_t next_relay() { return take(relay_, kFirstRelay, 0xFFFFFFFFu); }
  std::uint32_t next_sender() { return take(sender_, kFirstSender, 0xFFFFFFFFu); }

 private:
  static std::uint32_t take(std::atomic<std::uint32_t>& counter, std::uint32_t first, std::uint32_t last) {
    std::uint32_t id = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(id, id == last ? first : id + 1, std::memory_order_relaxed)) {
    }
    return id;
  }

  std::atomic<std::uint32_t> relay_{kFirstRelay};
  std::atomic<std::uint32_t> sender_{kFirstSender};
};

}  // namespace vantle::protocol
