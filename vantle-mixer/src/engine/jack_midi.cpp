#include "engine/jack_midi.hpp"

#include <jack/midiport.h>

namespace vantle::engine {

void copy_midi_input(void* port_buffer, handoff::MidiRing& ring) noexcept {
  const jack_nframes_t count = jack_midi_get_event_count(port_buffer);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, port_buffer, i) != 0 || event.buffer == nullptr) continue;
    ring.push(handoff::MidiEvent::of(event.buffer, event.size));
  }
}

void write_midi_output(void* port_buffer, handoff::MidiRing& ring) noexcept {
  jack_midi_clear_buffer(port_buffer);
  while (const handoff::MidiEvent* event = ring.front()) {
    if (event->kept() == 0) {  // nothing to send; must not hold up what follows
      ring.pop();
      continue;
    }
    // The queue holds only events the surface made: complete, at most three bytes.
    if (jack_midi_event_write(port_buffer, 0, event->bytes.data(), event->kept()) != 0) break;
    ring.pop();
  }
}

}  // namespace vantle::engine
