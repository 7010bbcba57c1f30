// MIDI datagrams as the surface handles them: a surface with every kind of key map
// over a live scene of two channels, its OSC messages dropped. Also the note names
// of the configuration's key maps.
//
// Input: parts separated by fuzz::kSeparator; a part's first byte moves the clock
// (50 ms each, so the idle timeout is reached), the rest is the datagram.
#include <memory>

#include "engine/live_scene.hpp"
#include "fuzz_support.hpp"
#include "midi/key_map.hpp"
#include "midi/surface.hpp"

using namespace vantle;

namespace {

config::MidiConfig surface_config() {
  config::MidiConfig midi;
  midi.fader_step = 0.1f;
  midi.mode_keys = {{"C4", "channel_select"}, {"D4", "transport"}, {"E4", "navigation"}, {"F4", "idle"}};
  midi.channel_keys = {{"C5", "mic"}, {"D5", "tape"}, {"E5", "ghost"}};
  midi.channel_action_keys = {{"C6", "fader_up"},     {"D6", "fader_down"},   {"E6", "mute_toggle"},
                              {"F6", "channel_next"}, {"G6", "channel_prev"}};
  midi.transport_keys = {{"C7", "play"}, {"D7", "goto_end"}, {"E7", "stop"}};
  midi.navigation_keys = {{"C8", "play"}, {"D8", "next_marker"}, {"E8", "add_marker"}};
  return midi;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto scene = std::make_shared<engine::LiveScene>(fuzz::two_channel_scene(), 1, 48000);
  midi::Surface surface(surface_config(), {"mic", "tape"}, scene,
                        [](const std::string&, const std::vector<midi::OscArgument>&) {});
  std::uint64_t now_ms = 1'000'000;
  for (auto part : fuzz::split(data, size, fuzz::kSeparator)) {
    if (part.empty()) continue;
    now_ms += 50u * part[0];
    (void)surface.handle_datagram(part.subspan(1), now_ms);
  }
  if (auto note = midi::parse_note_name(fuzz::text({data, size}))) (void)midi::note_display_name(*note);
  return 0;
}
