// The live mixing values: per channel the sends, mutes and pan, per bus the master
// gain, the relay line gain and switch, and the plugin chain. Exactly one scene is
// live at a time; every change makes a new one.
#pragma once

#include <string>
#include <vector>

#include "config/bus.hpp"
#include "config/config.hpp"
#include "util/json.hpp"

namespace vantle::config {

struct ChannelFaders {
  PerBus<float> send{};   // the channel's level into each bus
  PerBus<float> muted{};  // per bus: 1.0 muted, 0.0 open
  float pan = 0.0f;       // -1.0 left .. 1.0 right

  bool operator==(const ChannelFaders&) const = default;
};

// What a scene holds for one bus.
struct SceneBus {
  float gain = 1.0f;        // master gain
  float relay_gain = 1.0f;  // the relay line's gain
  bool relay_on = true;     // the relay line's switch
  std::vector<PluginConfig> plugins;

  bool operator==(const SceneBus&) const = default;
};

struct Scene {
  std::string name;
  std::vector<ChannelFaders> channels;  // entry i belongs to the i-th configured channel
  PerBus<SceneBus> buses;

  bool operator==(const Scene&) const = default;
};

// The faders a channel starts with.
ChannelFaders faders_of(const ChannelConfig& channel);

// The scene a configuration starts with, named "default".
Scene default_scene(const Config& config);

// Reads a scene: required members named in order when missing ("missing field
// `{}`"), plugin lists optional (empty), "pan" optional (0.0), mutes numbers only.
// Values are not range-checked, but a number no 32-bit float can hold is refused.
// A failure inside a channel or plugin entry has "channels[i]" or
// "main_dsp_plugins[i]" (and so on) as its outer context. Throws Error.
Scene scene_from_json(const json::Json& value);

// All fourteen members in order (per-bus members bus by bus within each kind),
// floats in shortest form.
json::Json scene_to_json(const Scene& scene);

}  // namespace vantle::config
