#include "ingest/slot_output.hpp"

#include <algorithm>

namespace vantle::ingest {

namespace {

// A ring the process callback has not read for this long is not being read.
// (The longest JACK period is well under it.)
constexpr auto kUnreadAfter = std::chrono::milliseconds(500);

}  // namespace

SlotOutput::SlotOutput(std::vector<handoff::SampleRing::Producer>& rings, std::size_t start_slot, unsigned channels,
                       handoff::EngineStats& stats)
    : channels_(channels), stats_(stats) {
  for (unsigned c = 0; c < channels; ++c) {
    const std::size_t slot = start_slot + c;
    if (slot >= rings.size() || slot >= stats.slot_count()) break;  // beyond the configured slots
    lanes_.push_back(Lane{&rings[slot], slot, 0, std::nullopt});
  }
}

std::optional<std::size_t> SlotOutput::queued(Clock::time_point now) {
  std::optional<std::size_t> least;
  for (auto& lane : lanes_) {
    // Counted by reads, not by samples taken: an empty ring that is read is a buffer
    // that ran dry, which must be refilled, not one no one plays.
    const std::uint64_t reads = stats_.slot_reads(lane.slot).load(std::memory_order_relaxed);
    if (!lane.moved || reads != lane.reads) {
      lane.reads = reads;
      lane.moved = now;
    }
    if (now - *lane.moved > kUnreadAfter) continue;
    const std::size_t queued = lane.ring->queued();
    least = least ? std::min(*least, queued) : queued;
  }
  return least;
}

void SlotOutput::write(const float* interleaved, std::size_t frames) {
  // Lane c carries channel c: only channels past the last slot have no lane.
  for (std::size_t c = 0; c < lanes_.size(); ++c) {
    auto& ring = *lanes_[c].ring;
    std::uint64_t dropped = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      if (!ring.push(interleaved[f * channels_ + c])) ++dropped;
    }
    if (dropped > 0) stats_.slot_drops(lanes_[c].slot).fetch_add(dropped, std::memory_order_relaxed);
  }
}

std::uint64_t SlotOutput::underruns() const {
  std::uint64_t most = 0;
  for (const auto& lane : lanes_) {
    most = std::max(most, stats_.slot_underruns(lane.slot).load(std::memory_order_relaxed));
  }
  return most;
}

std::size_t SlotOutput::capacity() const {
  std::size_t least = 0;
  for (const auto& lane : lanes_) least = least == 0 ? lane.ring->capacity() : std::min(least, lane.ring->capacity());
  return least;
}

}  // namespace vantle::ingest
