// Shared pieces of the fuzz targets: quiet logs, and one input cut into several
// datagrams, so a single input can drive a whole exchange (register, ping, bye).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "config/config_json.hpp"
#include "config/scene.hpp"
#include "util/log.hpp"

namespace vantle::fuzz {

// Every datagram of bad input writes a warning; at millions of runs the log would
// cost more than the code under test. VANTLE_LOG set by the caller wins.
inline void quiet_logs() {
  ::setenv(log::kFilterVariable, "off", 0);
  log::init_from_environment();
}

// Separates the datagrams of binary inputs.
inline constexpr std::string_view kSeparator = "\xff\xf0\xff";

// The parts of `data` between occurrences of `separator` (a separator-free input is
// one part). Separators rather than length prefixes, so that mutations of one part
// leave the others intact and seeds stay readable.
inline std::vector<std::span<const std::uint8_t>> split(const std::uint8_t* data, std::size_t size,
                                                         std::string_view separator) {
  std::vector<std::span<const std::uint8_t>> parts;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find(separator, start);
    const std::size_t stop = end == std::string_view::npos ? size : end;
    parts.emplace_back(data + start, stop - start);
    if (end == std::string_view::npos) return parts;
    start = end + separator.size();
  }
}

inline std::string_view text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The scene the surface and OSC targets work on: two channels at unity.
inline config::Scene two_channel_scene() {
  config::Scene scene;
  scene.name = "default";
  scene.channels.resize(2, config::ChannelFaders{.send = {1.0f}});
  return scene;
}

// A configuration that passed validation must come back the same from its stored
// layout: a setting that does not survive its own file is lost at the next start.
inline void require_json_round_trip(const config::Config& config) {
  if (!(config::config_from_json_text(config::config_to_json_text(config)) == config)) __builtin_trap();
}

}  // namespace vantle::fuzz
