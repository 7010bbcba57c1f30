// The rings between the process callback and the broadcast thread for one `Mixer`:
// three bus rings (main, monitor, cue; relay audio out) and one slot ring per ingest
// slot (sender audio in). The real-time ends are taken once, while the `Mixer` is
// built; the network ends go to the broadcast thread.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "config/bus.hpp"
#include "handoff/sample_ring.hpp"

namespace vantle::handoff {

// One ring per bus, in `config::kBuses` order.
inline constexpr std::size_t kBusCount = config::kBusCount;

using BusProducers = std::array<SampleRing::Producer, kBusCount>;

// The longest period JACK runs with (jack_bufsize refuses more). JACK can change its
// period at any time, and a ring cannot grow once the process callback owns it, so
// the rings are sized for this one from the start.
inline constexpr std::size_t kMaxJackPeriod = 8192;

// Samples in a bus ring: one whole cycle of the longest period plus 8 blocks of F
// stereo frames, so a cycle never loses frames while the broadcast thread keeps up
// (at least 16 x F, room for 8 blocks, at any period).
std::size_t bus_ring_capacity(std::size_t broadcast_frames);
// Samples in a slot ring (mono): 64 blocks of F, or one cycle of the longest period
// plus 8 blocks when that is more, or `min_samples` when that is more still (what a
// jitter buffer needs).
std::size_t slot_ring_capacity(std::size_t broadcast_frames, std::size_t min_samples = 0);

// The broadcast thread's ends.
struct NetworkEnds {
  std::array<SampleRing::Consumer, kBusCount> bus_consumers;
  std::vector<SampleRing::Producer> slot_producers;
};

class RtHandoff {
 public:
  // Creates every ring. `broadcast_frames` is F (at least 1); `slot_count` the ingest
  // slots, each holding at least `min_slot_samples`. Throws Error.
  RtHandoff(std::size_t broadcast_frames, std::size_t slot_count, std::size_t min_slot_samples = 0);

  // The bus producers, once; a second call throws Error("rt_sinks called twice").
  BusProducers rt_sinks();
  // The slot consumers in slot order, once; a second call throws
  // Error("rt_ingest_sinks called twice").
  std::vector<SampleRing::Consumer> rt_ingest_sinks();
  // The broadcast thread's ends, once; a second call throws
  // Error("network ends taken twice").
  NetworkEnds network_ends();

 private:
  std::mutex mutex_;
  std::optional<BusProducers> rt_sinks_;
  std::optional<std::vector<SampleRing::Consumer>> rt_ingest_sinks_;
  std::optional<NetworkEnds> network_;
};

}  // namespace vantle::handoff
