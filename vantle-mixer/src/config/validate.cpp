/*
 * Returns the first problem of a configuration as an Error, or nothing when none is found. The
 * checks run in a fixed order: the three size caps, then per channel duplicate ids and slot
 * ranges, per sender duplicate names and slot ranges, per local relay sink duplicate names and bus
 * names, and last the plugin ranges of the three bus chains. Slot range ends are computed in 128
 * bits so that the comparison with the slot count cannot wrap.
 */
#include "config/validate.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <set>
#include <string_view>

#include "config/bus.hpp"
#include "config/plugin_ranges.hpp"

namespace vantle::config {

namespace {

// End of a slot range. Slot numbers come straight from the file and may be as large
// as 2^64 - 1, so the sum is taken in 128 bits: wrapping around would let a range
// far beyond the configured slots pass as a small one.
__extension__ typedef unsigned __int128 Wide;

Wide range_end(std::uint64_t start, std::uint64_t width) { return static_cast<Wide>(start) + width; }

// Prepends the lowest decimal digit each round until the value is spent: 123 gives "3", then "23",
// then "123".
std::string to_text(Wide value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace

Status validate_config(const Config& config) {
  if (config.broadcast_frames > kMaxBroadcastFrames) {
    return Error(fmt::format("broadcast_frames {} is above {}", config.broadcast_frames, kMaxBroadcastFrames));
  }
  if (config.ingest.slot_count > kMaxSlotCount) {
    return Error(fmt::format("ingest.slot_count {} is above {}", config.ingest.slot_count, kMaxSlotCount));
  }
  if (config.ingest.jitter_ms > kMaxJitterMs) {
    return Error(fmt::format("ingest.jitter_ms {} is above {}", config.ingest.jitter_ms, kMaxJitterMs));
  }
  // Widened to 64 bits so that it compares with the 128-bit ends as an unsigned value.
  const std::uint64_t slot_count = config.ingest.slot_count;

  // The sets hold views into the configuration's own strings, which stay alive for the whole call.
  std::set<std::string_view> channel_ids;
  for (const auto& channel : config.channels) {
    if (!channel_ids.insert(channel.id).second) return Error(fmt::format("duplicate channel id: {}", channel.id));
    if (channel.ingest_slot) {
      const std::uint64_t start = *channel.ingest_slot;
      // A stereo channel takes two slots: starting at 7 its end is 9, so a slot_count of 8 refuses
      // it with "7..9".
      const Wide end = range_end(start, channel.kind == ChannelKind::kStereo ? 2 : 1);
      if (end > slot_count) {
        return Error(fmt::format("channel {} ingest_slot {}..{} exceeds ingest.slot_count {}", channel.id, start,
                                 to_text(end), slot_count));
      }
    }
  }

  std::set<std::string_view> sender_names;
  for (const auto& sender : config.ingest.sender) {
    if (!sender_names.insert(sender.name).second) {
      return Error(fmt::format("duplicate ingest sender name: {}", sender.name));
    }
    // A sender with zero channels gives an end equal to its start, and it passes whenever
    // start_slot does not exceed slot_count.
    const Wide end = range_end(sender.start_slot, sender.channels);
    if (end > slot_count) {
      return Error(fmt::format("sender {} slots {}..{} exceed ingest.slot_count {}", sender.name, sender.start_slot,
                               to_text(end), slot_count));
    }
  }

  std::set<std::string_view> sink_names;
  for (const auto& sink : config.local_relay_sink) {
    if (!sink_names.insert(sink.name).second) return Error(fmt::format("duplicate local_relay_sink name: {}", sink.name));
    // An empty result from parse_bus refuses the sink, naming the value it had.
    if (!parse_bus(sink.default_bus)) {
      return Error(fmt::format("local_relay_sink {}: default_bus must be main|monitor|cue, got {}", sink.name,
                               sink.default_bus));
    }
  }

  // Plugin ranges are checked last, so a size, duplicate or slot problem is reported before any
  // plugin problem.
  if (auto problem = check_plugins(config.buses)) return problem;

  return std::nullopt;
}

}  // namespace vantle::config
