// OSC packets from the DAW's feedback port applied to a live scene of two channels
// (messages, bundles, nested bundles; a malformed packet must change nothing), and
// the DAW address literal of the configuration.
//
// Input: packets separated by fuzz::kSeparator.
#include <memory>

#include "engine/live_scene.hpp"
#include "fuzz_support.hpp"
#include "midi/osc.hpp"

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::LiveScene scene(fuzz::two_channel_scene(), 1, 48000);
  for (auto packet : fuzz::split(data, size, fuzz::kSeparator)) {
    const auto before = scene.load();
    try {
      midi::apply_osc_packet(packet, scene);
    } catch (const std::exception&) {
      // A refused packet is all or nothing.
      if (scene.load() != before) __builtin_trap();
    }
  }
  (void)midi::osc_target(std::string(fuzz::text({data, size})));
  return 0;
}
