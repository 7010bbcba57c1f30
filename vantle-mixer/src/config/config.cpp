/*
 * Supplies the configuration types' behaviour beyond their defaults: plugin equality that looks
 * only at the parameters of the plugin's kind, the stored name of each plugin kind, the list of
 * channel ids, and a per-bus view over the bus-by-bus members of BusConfig.
 */
#include "config/config.hpp"

namespace vantle::config {

bool PluginConfig::operator==(const PluginConfig& other) const {
  if (kind != other.kind) return false;
  // Parameters that do not belong to the kind are leftovers of the defaults and
  // must not make two equal chains look different (that would rebuild them).
  switch (kind) {
    case PluginKind::kEcho:
      return delay_ms == other.delay_ms && feedback == other.feedback && mix == other.mix;
    case PluginKind::kReverb:
      return wet_mix == other.wet_mix && decay == other.decay;
    case PluginKind::kHighPass:
    case PluginKind::kLowPass:
    case PluginKind::kMidPass:
      return freq_hz == other.freq_hz && q == other.q;
    case PluginKind::kDelay:
      return delay_ms == other.delay_ms;
  }
  return false;
}

// Each name is the `type` string that plugin_from_json accepts for that kind, so a written plugin
// reads back as the same kind.
const char* plugin_type_name(PluginKind kind) {
  switch (kind) {
    case PluginKind::kEcho: return "echo";
    case PluginKind::kReverb: return "reverb";
    case PluginKind::kHighPass: return "high_pass";
    case PluginKind::kLowPass: return "low_pass";
    case PluginKind::kMidPass: return "mid_pass";
    case PluginKind::kDelay: return "delay";
  }
  return "unknown";
}

std::vector<std::string> channel_ids(const Config& config) {
  std::vector<std::string> ids;
  ids.reserve(config.channels.size());
  for (const auto& channel : config.channels) ids.push_back(channel.id);
  return ids;
}

// The returned view holds references into `b`, so `b` must outlive it; bus_setup(b,
// Bus::kCue).relay_ports is b.cue_relay.
BusSetup bus_setup(const BusConfig& b, Bus bus) {
  switch (bus) {
    case Bus::kMain: return {b.main, b.main_gain, b.main_relay, b.main_relay_gain, b.main_relay_on, b.main_dsp};
    case Bus::kMonitor:
      return {b.monitor, b.monitor_gain, b.monitor_relay, b.monitor_relay_gain, b.monitor_relay_on, b.monitor_dsp};
    case Bus::kCue: return {b.cue, b.cue_gain, b.cue_relay, b.cue_relay_gain, b.cue_relay_on, b.cue_dsp};
  }
  // A value outside the three enumerators falls back to main's members.
  return bus_setup(b, Bus::kMain);
}

}  // namespace vantle::config
