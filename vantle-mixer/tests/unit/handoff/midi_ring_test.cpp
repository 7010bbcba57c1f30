/*
 * Tests a bounded MIDI event queue. When full it refuses an event and counts it as dropped, and it
 * keeps the events it holds in push order. front() exposes the head without removing it. Each
 * event stores at most its first three bytes while remembering its full length. The last test runs
 * a producer thread against the consuming test thread and checks that every event is either
 * received once, in order, or counted as dropped.
 */
#include "handoff/midi_ring.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantle::handoff {
namespace {

// Note-on with n as its second byte, so a test can tell which event came out by reading bytes[1].
MidiEvent note(std::uint8_t n) {
  const std::uint8_t bytes[] = {0x90, n, 100};
  return MidiEvent::of(bytes, 3);
}

TEST(MidiRing, AFullRingDropsAndCountsWhatDoesNotFitAndKeepsTheRestInOrder) {
  MidiRing ring(4);
  // Capacity 4 and seven pushes: notes 0 to 3 are accepted, notes 4, 5 and 6 are refused, which
  // makes the three drops checked next.
  for (std::uint8_t n = 0; n < 7; ++n) EXPECT_EQ(ring.push(note(n)), n < 4) << int{n};
  EXPECT_EQ(ring.dropped(), 3u);

  MidiEvent out;
  ASSERT_TRUE(ring.pop(out));
  EXPECT_EQ(out.bytes[1], 0);
  // Room again: pushed after the three kept, the drop count stays.
  EXPECT_TRUE(ring.push(note(9)));
  std::vector<int> order;
  while (ring.pop(out)) order.push_back(out.bytes[1]);
  // Note 0 was already popped above, so the ring yields the three kept notes and then the later 9.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 9}));
  EXPECT_EQ(ring.dropped(), 3u);
}

TEST(MidiRing, FrontKeepsAnEventUntilItIsPopped) {
  MidiRing ring(2);
  EXPECT_EQ(ring.front(), nullptr);
  ring.push(note(1));
  ring.push(note(2));
  ASSERT_NE(ring.front(), nullptr);
  EXPECT_EQ(ring.front()->bytes[1], 1);
  EXPECT_EQ(ring.front()->bytes[1], 1);
  ring.pop();
  EXPECT_EQ(ring.front()->bytes[1], 2);
  ring.pop();
  ring.pop();  // on an empty ring: nothing
  EXPECT_EQ(ring.front(), nullptr);
  // Both pushes succeed after the ring was emptied, so popping freed every slot of the capacity-2
  // ring.
  EXPECT_TRUE(ring.push(note(3)));
  EXPECT_TRUE(ring.push(note(4)));
}

TEST(MidiEvent, KeepsTheFirstThreeBytesAndTheWholeSize) {
  // Six bytes, more than an event stores: size keeps 6 while kept() and bytes stop at 3.
  const std::uint8_t sysex[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
  const MidiEvent long_event = MidiEvent::of(sysex, sizeof sysex);
  EXPECT_EQ(long_event.size, 6u);
  EXPECT_EQ(long_event.kept(), 3u);
  EXPECT_EQ(long_event.bytes, (std::array<std::uint8_t, 3>{0xF0, 0x7E, 0x7F}));

  const std::uint8_t program[] = {0xC0, 5};
  const MidiEvent short_event = MidiEvent::of(program, sizeof program);
  EXPECT_EQ(short_event.kept(), 2u);
  EXPECT_EQ(short_event.bytes, (std::array<std::uint8_t, 3>{0xC0, 5, 0}));
}

// Two threads at full speed: every event arrives once and in order, or is counted dropped.
TEST(MidiRing, OneProducerAndOneConsumerLoseNothingUncounted) {
  MidiRing ring(64);
  constexpr int kEvents = 16000;  // numbered in two 7-bit bytes
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      // i >> 7 and i & 0x7F split the index into two 7-bit data bytes; 16000 is below 2^14, so
      // every index fits.
      const std::uint8_t bytes[] = {0x90, static_cast<std::uint8_t>(i >> 7), static_cast<std::uint8_t>(i & 0x7F)};
      ring.push(MidiEvent::of(bytes, 3));
    }
  });
  int received = 0, last = -1;
  bool in_order = true;
  MidiEvent out;
  auto drain = [&] {
    while (ring.pop(out)) {
      // Rebuilds the index from the two 7-bit bytes; a strictly rising number means no reorder and
      // no repeat.
      const int number = out.bytes[1] << 7 | out.bytes[2];
      in_order = in_order && number > last;
      last = number;
      ++received;
    }
  };
  while (received + static_cast<int>(ring.dropped()) < kEvents) drain();
  // After the join every push has returned, so the drain below and the totals are final.
  producer.join();
  drain();
  EXPECT_EQ(received + static_cast<int>(ring.dropped()), kEvents);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace vantle::handoff
