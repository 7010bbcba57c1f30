// MIDI between the process callback and the "midi" thread: the events a controller
// plays into the JACK input, and the LED feedback the surface sends back out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantle::handoff {

// One raw MIDI event as JACK delivered it. Only the first three bytes are kept: every
// message the surface reads (Note On) fits in them, and the size tells a longer one
// (system exclusive) from it.
struct MidiEvent {
  std::array<std::uint8_t, 3> bytes{};
  std::uint32_t size = 0;  // the event's full size, which may exceed the bytes kept

  // `data`, `size` as JACK gives them.
  static MidiEvent of(const std::uint8_t* data, std::size_t size) noexcept;
  // The bytes kept, at most three.
  std::size_t kept() const noexcept { return size < bytes.size() ? size : bytes.size(); }
};

// A bounded wait-free single-producer single-consumer ring of MIDI events. A push to a
// full ring drops the event and counts it. Nothing but the constructor allocates.
class MidiRing {
 public:
  // Room for at least `capacity` events (rounded up to a power of two).
  explicit MidiRing(std::size_t capacity);

  // Producer only. False (and one more drop) when the ring is full.
  bool push(const MidiEvent& event) noexcept;
  // Consumer only: the oldest event, or null when the ring is empty; it stays until
  // `pop`, so a consumer that cannot pass it on yet keeps it for later.
  const MidiEvent* front() noexcept;
  void pop() noexcept;
  // Consumer only: takes the oldest event. False when the ring is empty.
  bool pop(MidiEvent& event) noexcept;

  // Events dropped on a full ring so far. Any thread.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::size_t capacity() const noexcept { return mask_ + 1; }

 private:
  std::unique_ptr<MidiEvent[]> events_;
  std::size_t mask_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next to write; producer's
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next to read; consumer's
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

// What a `Mixer` with JACK MIDI shares between its JACK client and its surface.
struct MidiHandoff {
  // Process callback → "midi" thread: every event of "midi_in".
  MidiRing incoming{1024};
  // "midi" thread → process callback: what goes out on "midi_out".
  MidiRing feedback{512};
  // Counts connections made to "midi_out" (JACK's notification thread): the surface
  // shows its whole state again to a controller that was wired up just now.
  std::atomic<std::uint32_t> feedback_connections{0};
};

}  // namespace vantle::handoff
