/*
 * Keeps a controller's mode and channel key LEDs in step with the surface. lit computes which keys
 * should glow. show sends a Note On only for keys whose light changed or was never sent, and keeps
 * what remains for a later call when the ring is full. forget clears that record, so the next show
 * sends every key again.
 */
#include "midi/led_feedback.hpp"

namespace vantle::midi {

namespace {

// The mode key that leads to `mode`: the channel key brings the surface to a channel.
const char* mode_action(const SurfaceMode& mode) {
  // Mode keys are matched by action name, so every channel mode lights the single "channel_select"
  // key.
  return mode.kind == SurfaceMode::Kind::kChannelControl ? "channel_select" : mode.name();
}

}  // namespace

LedFeedback::LedFeedback(const config::MidiConfig& midi)
    : mode_keys_(KeyMap::compile(midi.mode_keys)), channel_keys_(KeyMap::compile(midi.channel_keys)) {
  for (std::uint8_t note = 0; note < 128; ++note) {
    // The set of keys is fixed here, and show never sends a note outside it.
    if (mode_keys_.find(note) || channel_keys_.find(note)) keys_.set(note);
  }
}

std::bitset<128> LedFeedback::lit(const SurfaceMode& mode) const {
  std::bitset<128> lit;
  const bool channel = mode.kind == SurfaceMode::Kind::kChannelControl;
  for (std::uint8_t note = 0; note < 128; ++note) {
    if (const std::string* action = mode_keys_.find(note)) {
      lit[note] = *action == mode_action(mode);
    } else if (const std::string* id = channel_keys_.find(note)) {
      lit[note] = channel && *id == mode.channel;
    }
  }
  return lit;
}

void LedFeedback::show(const SurfaceMode& mode, handoff::MidiRing& out) {
  const std::bitset<128> wanted = lit(mode);
  // A key is stale when it was sent with the other light or has not been sent since forget. Right
  // after forget, every key is stale.
  const std::bitset<128> stale = keys_ & ((wanted ^ sent_lit_) | ~sent_);
  if (stale.none()) return;
  for (std::uint8_t note = 0; note < 128; ++note) {
    if (!stale[note]) continue;
    handoff::MidiEvent event;
    event.bytes = {kFeedbackNoteOn, note, static_cast<std::uint8_t>(wanted[note] ? kLedOn : 0)};
    event.size = 3;
    // Notes after a full ring stay unmarked in sent_, so the next call finds them stale again.
    if (!out.push(event)) return;  // the rest on a later call
    sent_.set(note);
    sent_lit_[note] = wanted[note];
  }
}

void LedFeedback::forget() { sent_.reset(); }

}  // namespace vantle::midi
