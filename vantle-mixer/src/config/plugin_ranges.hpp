// The ranges a bus plugin's parameters must lie in, one definition for every path a
// plugin list takes: live requests and reloads are refused outside them, a stored
// configuration read at start-up is brought inside them. Beyond them an echo or delay
// line would grow with its delay (3e7 ms is gigabytes) and a feedback path would no
// longer decay.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "util/error.hpp"

namespace vantle::config {

// The longest echo or plugin delay, and the longest relay session delay.
inline constexpr float kMaxDelayMs = 500.0f;

struct ParameterRange {
  const char* name;  // the member of a plugin entry: "delay_ms"
  float PluginConfig::*member;
  float low;
  bool low_open;  // `low` itself is outside (values must be above it)
  float high;
  std::string refusal;  // what a request with a value outside is answered

  // False for NaN.
  bool contains(float value) const { return (low_open ? value > low : value >= low) && value <= high; }
  // The nearest value inside; NaN goes to the lower end.
  float clamp(float value) const;
};

// The ranges of a plugin of `kind`, in the order they are checked.
std::span<const ParameterRange> parameter_ranges(PluginKind kind);

// The refusal of the first out-of-range parameter of a bus plugin list, as an operator
// is answered; nothing when every plugin is within its ranges.
Status check_plugins(const std::vector<PluginConfig>& plugins);

// The same over the three bus chains of a configuration.
Status check_plugins(const BusConfig& buses);

struct ClampedParameter {
  const char* bus;  // "main_dsp", "monitor_dsp" or "cue_dsp"
  std::size_t index;
  PluginKind kind;
  const char* parameter;
  float was;
  float now;
};

// Brings every plugin parameter of the three bus chains inside its range and lists
// what it changed, for a configuration that must be used whatever it holds.
std::vector<ClampedParameter> clamp_plugins(BusConfig& buses);

}  // namespace vantle::config
