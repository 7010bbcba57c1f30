// A sender's slot rings seen as one output of interleaved frames: channel c goes to
// the ring of slot start_slot + c. It also tells how much is queued in the rings the
// process callback actually reads, and how often they ran dry. Broadcast thread only.
#pragma once

#include <vector>

#include "handoff/engine_stats.hpp"
#include "handoff/sample_ring.hpp"
#include "ingest/jitter_buffer.hpp"

namespace vantle::ingest {

class SlotOutput final : public FrameOutput {
 public:
  // `rings` holds every slot's producer (in slot order); channels beyond them go nowhere.
  SlotOutput(std::vector<handoff::SampleRing::Producer>& rings, std::size_t start_slot, unsigned channels,
             handoff::EngineStats& stats);

  // The least queued in any ring that is being read; nothing when none is (no
  // channel reads the sender, or JACK stands still).
  std::optional<std::size_t> queued(Clock::time_point now) override;
  // A full ring drops the rest of its samples and counts them as the slot's drops.
  void write(const float* interleaved, std::size_t frames) override;
  // Dry spells so far: the most of any of the sender's slots.
  std::uint64_t underruns() const;
  // The fewest frames any of the rings can hold.
  std::size_t capacity() const;

 private:
  struct Lane {
    handoff::SampleRing::Producer* ring;
    std::size_t slot;
    std::uint64_t reads = 0;
    std::optional<Clock::time_point> moved;  // when the reader last read it
  };

  unsigned channels_;
  std::vector<Lane> lanes_;  // one per channel that has a slot
  handoff::EngineStats& stats_;
};

}  // namespace vantle::ingest
