/*
 * Implements the MIDI ring: head and tail count events without wrapping, the mask picks the slot,
 * and the producer publishes each slot with a release store on head that the consumer's acquire
 * load pairs with.
 */
#include "handoff/midi_ring.hpp"

#include <algorithm>
#include <bit>

namespace vantle::handoff {

MidiEvent MidiEvent::of(const std::uint8_t* data, std::size_t size) noexcept {
  MidiEvent event;
  // Clamps the size so an oversized event cannot overflow the 32-bit count; only the kept bytes
  // are copied.
  event.size = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
  std::copy_n(data, event.kept(), event.bytes.begin());
  return event;
}

MidiRing::MidiRing(std::size_t capacity)
    : events_(std::make_unique<MidiEvent[]>(std::bit_ceil(std::max<std::size_t>(capacity, 1)))),
      mask_(std::bit_ceil(std::max<std::size_t>(capacity, 1)) - 1) {}

bool MidiRing::push(const MidiEvent& event) noexcept {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  // Full when head is a whole capacity (mask + 1) ahead of tail; with capacity 4, head 7 and tail
  // 3 give 4 > 3.
  if (head - tail_.load(std::memory_order_acquire) > mask_) {
    // The only writer of the count is this end: no read-modify-write needed.
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return false;
  }
  events_[head & mask_] = event;
  head_.store(head + 1, std::memory_order_release);
  return true;
}

const MidiEvent* MidiRing::front() noexcept {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return nullptr;
  return &events_[tail & mask_];
}

void MidiRing::pop() noexcept {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Popping an empty ring does nothing.
  if (tail == head_.load(std::memory_order_acquire)) return;
  tail_.store(tail + 1, std::memory_order_release);
}

bool MidiRing::pop(MidiEvent& event) noexcept {
  const MidiEvent* oldest = front();
  if (oldest == nullptr) return false;
  event = *oldest;
  pop();
  return true;
}

}  // namespace vantle::handoff
