// How a sender's writer sees the process callback through the slot rings: what is
// queued in the rings being played, and when no one plays them at all.
#include "ingest/slot_output.hpp"

#include <gtest/gtest.h>

namespace vantle::ingest {
namespace {

using namespace std::chrono_literals;

struct Slots {
  explicit Slots(std::size_t count) : stats(48000, 256, count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto [producer, consumer] = handoff::SampleRing::create(4096);
      producers.push_back(std::move(producer));
      consumers.push_back(std::move(consumer));
    }
  }
  // One cycle of the process callback on `slot`, as the engine reads it.
  void read(std::size_t slot, std::size_t frames) {
    std::vector<float> out(frames);
    consumers[slot].read_or_silence(out.data(), frames);
    stats.slot_reads(slot).fetch_add(1);
  }
  handoff::EngineStats stats;
  std::vector<handoff::SampleRing::Producer> producers;
  std::vector<handoff::SampleRing::Consumer> consumers;
};

TEST(SlotOutput, AnEmptyRingThatIsReadIsDryNotUnplayed) {
  Slots slots(2);
  SlotOutput output(slots.producers, 0, 2, slots.stats);
  const auto t0 = Clock::time_point{} + 1h;
  const std::vector<float> frames(2 * 300, 0.5f);
  output.write(frames.data(), 256);
  EXPECT_EQ(output.queued(t0), 256u);

  // Both read and emptied, then read on for a second with nothing in them: still
  // played, and dry.
  for (int i = 0; i < 10; ++i) {
    slots.read(0, 256);
    slots.read(1, 256);
    EXPECT_EQ(output.queued(t0 + i * 100ms), 0u) << i;
  }

  // The right channel's slot stops being read (its channel went away): the left one
  // alone tells; once neither is read for half a second, no one plays the sender.
  output.write(frames.data(), 300);
  for (int i = 10; i < 20; ++i) {
    slots.read(0, 16);
    EXPECT_EQ(output.queued(t0 + i * 100ms), 300u - 16u * static_cast<std::size_t>(i - 9)) << i;
  }
  EXPECT_FALSE(output.queued(t0 + 2s + 600ms));
}

}  // namespace
}  // namespace vantle::ingest
