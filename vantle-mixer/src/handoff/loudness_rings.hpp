// The bus signal on its way from the process callback to the loudness meters: one
// wait-free ring of interleaved stereo frames per bus, and per bus a count of the
// frames a full ring could not take. The callback never waits for the meters; when
// they fall behind, audio is dropped and counted instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "config/bus.hpp"
#include "handoff/sample_ring.hpp"

namespace vantle::handoff {

// Frames dropped per bus: written by the process callback only, read by anyone.
struct LoudnessDrops {
  config::PerBus<std::atomic<std::uint64_t>> frames;
};

// The process callback's end. A default one (an engine built without loudness
// meters) takes nothing and counts nothing.
class LoudnessFeed {
 public:
  LoudnessFeed() = default;
  LoudnessFeed(config::PerBus<SampleRing::Producer> rings, std::shared_ptr<LoudnessDrops> drops)
      : rings_(std::move(rings)), drops_(std::move(drops)) {}

  bool engaged() const noexcept { return drops_ != nullptr; }

  // Real-time thread: one cycle's `frames` interleaved stereo frames of `bus`; what
  // does not fit is dropped and counted.
  void push(config::Bus bus, const float* interleaved, std::size_t frames) noexcept {
    if (!drops_) return;
    const std::size_t pushed = rings_[bus].push_stereo_block(interleaved, frames);
    if (pushed < frames) {
      auto& dropped = drops_->frames[bus];
      // The only writer: a plain load and store, no read-modify-write.
      dropped.store(dropped.load(std::memory_order_relaxed) + (frames - pushed), std::memory_order_relaxed);
    }
  }

 private:
  config::PerBus<SampleRing::Producer> rings_;
  std::shared_ptr<LoudnessDrops> drops_;
};

// The meters' end.
class LoudnessSource {
 public:
  LoudnessSource() = default;
  LoudnessSource(config::PerBus<SampleRing::Consumer> rings, std::shared_ptr<LoudnessDrops> drops)
      : rings_(std::move(rings)), drops_(std::move(drops)) {}

  // Pops whole frames of `bus`, at most `max_frames`, into `out` (interleaved).
  // Returns the frames popped.
  std::size_t pop(config::Bus bus, float* out, std::size_t max_frames) noexcept {
    auto& ring = rings_[bus];
    const std::size_t frames = std::min(ring.available() / 2, max_frames);
    if (frames > 0) ring.pop_block(out, 2 * frames);
    return frames;
  }

  // Pops and discards everything `bus` holds.
  void drain(config::Bus bus) noexcept { rings_[bus].drain(); }

  std::uint64_t dropped(config::Bus bus) const noexcept {
    return drops_ ? drops_->frames[bus].load(std::memory_order_relaxed) : 0;
  }

 private:
  config::PerBus<SampleRing::Consumer> rings_;
  std::shared_ptr<LoudnessDrops> drops_;
};

// Frames a loudness ring holds at `sample_rate`: one second, plus one cycle of the
// longest JACK period, so the meters may sleep a while without losing audio.
std::size_t loudness_ring_frames(std::uint32_t sample_rate);

// The three rings and their drop counts. Allocates; throws Error.
std::pair<LoudnessFeed, LoudnessSource> make_loudness_rings(std::size_t frames_per_ring);

}  // namespace vantle::handoff
