/*
 * Sizes the per-bus loudness rings and builds them, handing the producers to a feed and the
 * consumers to a source that share one drop count.
 */
#include "handoff/loudness_rings.hpp"

#include "handoff/handoff.hpp"
#include "util/error.hpp"

namespace vantle::handoff {

// At 48000 Hz this gives 8192 + 48000 = 56192 frames.
std::size_t loudness_ring_frames(std::uint32_t sample_rate) { return kMaxJackPeriod + sample_rate; }

std::pair<LoudnessFeed, LoudnessSource> make_loudness_rings(std::size_t frames_per_ring) {
  return with_context("creating the loudness rings", [&] {
    config::PerBus<SampleRing::Producer> producers;
    config::PerBus<SampleRing::Consumer> consumers;
    for (config::Bus bus : config::kBuses) {
      // Twice the frames, because each ring holds interleaved stereo samples.
      auto [producer, consumer] = SampleRing::create(2 * frames_per_ring);
      producers[bus] = std::move(producer);
      consumers[bus] = std::move(consumer);
    }
    auto drops = std::make_shared<LoudnessDrops>();
    return std::pair{LoudnessFeed(std::move(producers), drops), LoudnessSource(std::move(consumers), drops)};
  });
}

}  // namespace vantle::handoff
