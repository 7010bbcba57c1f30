// The process callback's side of JACK MIDI: copying what arrives on "midi_in" into
// the surface's ring and writing the surface's feedback to "midi_out". Nothing else
// happens to MIDI on the real-time thread; the "midi" thread reads the events.
#pragma once

#include <jack/jack.h>

#include "handoff/midi_ring.hpp"

namespace vantle::engine {

inline constexpr const char* kMidiInPort = "midi_in";
inline constexpr const char* kMidiOutPort = "midi_out";

// Real-time thread: every event of this cycle on a MIDI input's buffer, in order, into
// `ring`; a full ring drops (and counts) the rest.
void copy_midi_input(void* port_buffer, handoff::MidiRing& ring) noexcept;

// Real-time thread: clears a MIDI output's buffer and writes the queued events at the
// start of the cycle. What the buffer cannot take stays queued for the next cycle.
void write_midi_output(void* port_buffer, handoff::MidiRing& ring) noexcept;

}  // namespace vantle::engine
