// LED feedback for a controller on the JACK MIDI graph: the key of the current mode
// and the key of the selected channel are lit (Note On, velocity 127), every other
// mode and channel key is dark (velocity 0), so the controller shows where the surface
// stands. Runs on the "midi" thread.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "config/config.hpp"
#include "handoff/midi_ring.hpp"
#include "midi/key_map.hpp"
#include "midi/surface.hpp"

namespace vantle::midi {

// MIDI channel 1: where controllers take their LED notes unless told otherwise.
inline constexpr std::uint8_t kFeedbackNoteOn = 0x90;
inline constexpr std::uint8_t kLedOn = 127;

class LedFeedback {
 public:
  explicit LedFeedback(const config::MidiConfig& midi);

  // The keys lit in `mode`: the mode key that leads to it (for a selected channel, the
  // "channel_select" key) and, with a channel selected, that channel's keys. A note that
  // is a mode key counts as a mode key only, as it does for the surface.
  std::bitset<128> lit(const SurfaceMode& mode) const;

  // Queues a Note On for every mode or channel key whose light differs from what the
  // controller was last sent. What `out` cannot take now is sent by a later call, so
  // calling this on every pass of the thread keeps the controller right.
  void show(const SurfaceMode& mode, handoff::MidiRing& out);

  // Forgets what the controller shows (a controller connected just now has missed
  // it): the next `show` sends the light of every mode and channel key.
  void forget();

 private:
  KeyMap mode_keys_, channel_keys_;
  std::bitset<128> keys_;  // every mode and channel key: those the feedback drives
  std::bitset<128> sent_lit_;
  std::bitset<128> sent_;  // keys whose light the controller was sent
};

}  // namespace vantle::midi
