// The three stereo buses every mixer has (main, monitor, cue), their names as the
// configuration, the scene and the control protocol write them, and a value kept per
// bus. Code that does something for every bus loops over `kBuses` instead of
// spelling the three out, so no bus can be forgotten in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantle::config {

enum class Bus : std::uint8_t { kMain = 0, kMonitor = 1, kCue = 2 };

inline constexpr std::size_t kBusCount = 3;
// Every bus, in the order of the outputs, the rings and the stored records.
inline constexpr std::array<Bus, kBusCount> kBuses = {Bus::kMain, Bus::kMonitor, Bus::kCue};

// The position of a bus in `kBuses` (and in any per-bus array).
constexpr std::size_t bus_index(Bus bus) { return static_cast<std::size_t>(bus); }

// "main", "monitor", "cue".
constexpr std::string_view bus_name(Bus bus) {
  switch (bus) {
    case Bus::kMain: return "main";
    case Bus::kMonitor: return "monitor";
    case Bus::kCue: return "cue";
  }
  return "main";
}

// The bus of a name, exactly as written; nothing for any other text.
constexpr std::optional<Bus> parse_bus(std::string_view name) {
  for (Bus bus : kBuses) {
    if (bus_name(bus) == name) return bus;
  }
  return std::nullopt;
}

// One value per bus, addressed by `Bus`. Iterating visits the buses in `kBuses` order.
template <class T>
struct PerBus {
  std::array<T, kBusCount> values{};

  // Every bus starts with `value`.
  static constexpr PerBus filled(const T& value) {
    PerBus out;
    out.values.fill(value);
    return out;
  }

  constexpr T& operator[](Bus bus) { return values[bus_index(bus)]; }
  constexpr const T& operator[](Bus bus) const { return values[bus_index(bus)]; }

  constexpr auto begin() { return values.begin(); }
  constexpr auto end() { return values.end(); }
  constexpr auto begin() const { return values.begin(); }
  constexpr auto end() const { return values.end(); }

  bool operator==(const PerBus&) const = default;
};

}  // namespace vantle::config
