// The mixer's fixed JACK outputs, in registration order: each bus's stereo pair
// (main, monitor, cue), then each bus's relay line. Everything that registers, indexes
// or names these ports asks here.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "config/bus.hpp"
#include "config/config.hpp"

namespace vantle::engine {

inline constexpr std::size_t kSides = 2;  // left, right
inline constexpr std::size_t kBusOutputCount = 2 * kSides * config::kBusCount;

// The output carrying `side` (0 left, 1 right) of a bus.
constexpr std::size_t bus_port(config::Bus bus, std::size_t side) { return kSides * config::bus_index(bus) + side; }
// The output carrying `side` of a bus's relay line.
constexpr std::size_t relay_port(config::Bus bus, std::size_t side) {
  return kSides * config::kBusCount + kSides * config::bus_index(bus) + side;
}

// The JACK names of the outputs, each at its index above.
inline std::array<std::string, kBusOutputCount> output_port_names(const config::BusConfig& buses) {
  std::array<std::string, kBusOutputCount> names;
  for (config::Bus bus : config::kBuses) {
    const config::BusSetup setup = config::bus_setup(buses, bus);
    for (std::size_t side = 0; side < kSides; ++side) {
      names[bus_port(bus, side)] = setup.ports[side];
      names[relay_port(bus, side)] = setup.relay_ports[side];
    }
  }
  return names;
}

}  // namespace vantle::engine
