/*
 * Keeps one table of parameter ranges per plugin family, built on first use and shared by
 * parameter_ranges, check_plugins and clamp_plugins. check_plugins stops at the first parameter
 * outside its range and returns that range's refusal text. clamp_plugins rewrites every
 * out-of-range value through ParameterRange::clamp and records the old and new value of each. Both
 * walk the bus chains in the fixed order main_dsp, monitor_dsp, cue_dsp, and within a plugin
 * follow the order of its kind's table.
 */
#include "config/plugin_ranges.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace vantle::config {

namespace {

// The bound as an operator reads it: "500".
std::string format_bound(float bound) { return std::to_string(static_cast<long>(bound)); }

// The three filter kinds share the single `filter` list, so they are held to the same ranges.
struct Ranges {
  std::vector<ParameterRange> echo, reverb, filter, delay;
};

// The lambda runs once, on the first call; a function-local static is initialised thread-safely.
const Ranges& ranges() {
  // Never destroyed, like every table a detached thread may consult during exit.
  static const Ranges* table = new Ranges([] {
    // The bound is truncated to a whole number, so 500.0f appears in the refusal text as "500".
    const std::string delay_bound = format_bound(kMaxDelayMs);
    Ranges r;
    r.echo = {{"delay_ms", &PluginConfig::delay_ms, 0.0f, true, kMaxDelayMs,
               "echo delay_ms must be >0 and <=" + delay_bound},
              {"feedback", &PluginConfig::feedback, 0.0f, false, 0.95f, "echo feedback 0..0.95"},
              {"mix", &PluginConfig::mix, 0.0f, false, 1.0f, "echo mix 0..1"}};
    r.reverb = {{"wet_mix", &PluginConfig::wet_mix, 0.0f, false, 1.0f, "reverb wet_mix 0..1"},
                {"decay", &PluginConfig::decay, 0.0f, false, 0.99f, "reverb decay 0..0.99"}};
    r.filter = {{"freq_hz", &PluginConfig::freq_hz, 0.0f, true, 24000.0f, "freq_hz 0..24000"},
                {"q", &PluginConfig::q, 0.0f, true, 10.0f, "q 0..10"}};
    r.delay = {{"delay_ms", &PluginConfig::delay_ms, 0.0f, true, kMaxDelayMs,
                "delay delay_ms must be >0 and <=" + delay_bound}};
    return r;
  }());
  return *table;
}

// List deduces to a const or mutable pointer from Buses, so one helper serves both the read-only
// check and the in-place clamp.
template <class Buses>
auto bus_lists(Buses& buses) {
  using List = decltype(&buses.main_dsp.plugins);
  return std::array<std::pair<const char*, List>, 3>{{{"main_dsp", &buses.main_dsp.plugins},
                                                      {"monitor_dsp", &buses.monitor_dsp.plugins},
                                                      {"cue_dsp", &buses.cue_dsp.plugins}}};
}

}  // namespace

// With feedback 0..0.95, 1.2 becomes 0.95 and -0.3 becomes 0.0; with delay_ms open at 0, a 0
// becomes the smallest positive float. NaN fails both comparisons and falls to the lower end.
float ParameterRange::clamp(float value) const {
  if (contains(value)) return value;
  if (value > high) return high;
  // Below the range, or NaN: an open lower end gives the least value above it, which
  // the effects treat as they treat the end itself (no delay, a filter at 0 Hz).
  return low_open ? std::nextafter(low, high) : low;
}

std::span<const ParameterRange> parameter_ranges(PluginKind kind) {
  const Ranges& r = ranges();
  switch (kind) {
    case PluginKind::kEcho:
      return r.echo;
    case PluginKind::kReverb:
      return r.reverb;
    case PluginKind::kHighPass:
    case PluginKind::kLowPass:
    case PluginKind::kMidPass:
      return r.filter;
    case PluginKind::kDelay:
      return r.delay;
  }
  // Only a kind outside the enumerators reaches here; the empty span means nothing is checked or
  // clamped.
  return {};
}

Status check_plugins(const std::vector<PluginConfig>& plugins) {
  for (const auto& plugin : plugins) {
    for (const auto& range : parameter_ranges(plugin.kind)) {
      // The pointer to member picks the field this range governs, such as delay_ms or q.
      if (!range.contains(plugin.*range.member)) return Error(range.refusal);
    }
  }
  return std::nullopt;
}

Status check_plugins(const BusConfig& buses) {
  for (const auto& [name, plugins] : bus_lists(buses)) {
    if (auto problem = check_plugins(*plugins)) return problem;
  }
  return std::nullopt;
}

std::vector<ClampedParameter> clamp_plugins(BusConfig& buses) {
  std::vector<ClampedParameter> clamped;
  for (const auto& [name, plugins] : bus_lists(buses)) {
    for (std::size_t i = 0; i < plugins->size(); ++i) {
      PluginConfig& plugin = (*plugins)[i];
      for (const auto& range : parameter_ranges(plugin.kind)) {
        // A reference, so the clamped value is written into the plugin in place.
        float& value = plugin.*range.member;
        if (range.contains(value)) continue;
        const float was = value;
        value = range.clamp(value);
        // The index counts plugins within their own bus chain, starting at 0.
        clamped.push_back({name, i, plugin.kind, range.name, was, value});
      }
    }
  }
  return clamped;
}

}  // namespace vantle::config
