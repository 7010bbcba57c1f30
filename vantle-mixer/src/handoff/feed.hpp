// The bus a relay name or a local relay sink listens to: one of the buses, or off.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/bus.hpp"

namespace vantle::handoff {

// A bus feed has the bus's own number, so a feed cell holds the bus index.
enum class Feed : std::uint8_t {
  kMain = static_cast<std::uint8_t>(config::Bus::kMain),
  kMonitor = static_cast<std::uint8_t>(config::Bus::kMonitor),
  kCue = static_cast<std::uint8_t>(config::Bus::kCue),
  kOff = config::kBusCount,
};

constexpr Feed feed_of(config::Bus bus) { return static_cast<Feed>(bus); }

// The bus a feed cell's byte carries: nothing for off, and main for anything not a
// feed (what a damaged cell falls back to). Real-time safe.
constexpr std::optional<config::Bus> bus_of_cell(std::uint8_t cell) {
  if (cell == static_cast<std::uint8_t>(Feed::kOff)) return std::nullopt;
  return cell < config::kBusCount ? static_cast<config::Bus>(cell) : config::Bus::kMain;
}

// "main", "monitor", "cue", "off".
const char* feed_name(Feed feed);
// The feed of a name, exactly as written; nothing for any other text.
std::optional<Feed> parse_feed(std::string_view name);

}  // namespace vantle::handoff
