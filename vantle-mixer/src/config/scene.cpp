#include "config/scene.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_json.hpp"
#include "util/error.hpp"

namespace vantle::config {

namespace {

using json::Json;
using json::ObjectReader;

// Presence is checked for all of `keys` first, in their order, so a reader hears of
// the first missing member whatever else is wrong further down.
void require_all(const ObjectReader& r, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) r.require(key);
}

// The member of `bus` named "<bus><suffix>" ("main_relay_gain").
std::string bus_key(Bus bus, std::string_view suffix) { return std::string(bus_name(bus)).append(suffix); }

const Json& array_member(const ObjectReader& r, std::string_view key) {
  const Json& v = r.require(key);
  if (!v.is_array()) {
    throw Error("invalid type for `" + std::string(key) + "`: expected an array, got " + json::describe(v));
  }
  return v;
}

// The members of a channel's faders: every send, then every mute, then "pan".
ChannelFaders faders_from_json(const Json& value) {
  ObjectReader r(value, "a channel faders");
  std::vector<std::string> keys;
  for (Bus bus : kBuses) keys.push_back(bus_key(bus, ""));
  for (Bus bus : kBuses) keys.push_back(bus_key(bus, "_muted"));
  require_all(r, keys);
  ChannelFaders f;
  for (Bus bus : kBuses) f.send[bus] = r.finite_f32(bus_key(bus, ""));
  for (Bus bus : kBuses) f.muted[bus] = r.finite_f32(bus_key(bus, "_muted"));
  if (const Json* pan = r.find("pan")) f.pan = json::as_finite_f32(*pan, "pan");
  return f;
}

Json faders_to_json(const ChannelFaders& f) {
  Json out = Json::object();
  for (Bus bus : kBuses) out[bus_key(bus, "")] = json::f32(f.send[bus]);
  for (Bus bus : kBuses) out[bus_key(bus, "_muted")] = json::f32(f.muted[bus]);
  out["pan"] = json::f32(f.pan);
  return out;
}

// Entry i of an array read by `read`; a failure names its place ("channels[2]") as
// the outer context, keeping the cause's own text intact.
template <class Read>
auto read_entries(const Json& array, std::string_view key, Read&& read) {
  std::vector<decltype(read(std::declval<const Json&>()))> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    out.push_back(with_context(std::string(key) + "[" + std::to_string(i) + "]", [&] { return read(array[i]); }));
  }
  return out;
}

// A missing plugin list is an empty chain.
std::vector<PluginConfig> plugins_from_json(const ObjectReader& r, std::string_view key) {
  if (r.find(key) == nullptr) return {};
  return read_entries(array_member(r, key), key, [](const Json& v) { return plugin_from_json(v); });
}

Json plugins_to_json(const std::vector<PluginConfig>& plugins) {
  Json out = Json::array();
  for (const auto& p : plugins) out.push_back(plugin_to_json(p));
  return out;
}

}  // namespace

ChannelFaders faders_of(const ChannelConfig& channel) {
  ChannelFaders f;
  f.send[Bus::kMain] = channel.main_gain;
  f.send[Bus::kMonitor] = channel.monitor_gain;
  f.send[Bus::kCue] = channel.cue_gain;
  f.muted[Bus::kMain] = channel.main_muted ? 1.0f : 0.0f;
  f.pan = channel.pan;
  return f;
}

Scene default_scene(const Config& config) {
  Scene s;
  s.name = "default";
  s.channels.reserve(config.channels.size());
  for (const auto& channel : config.channels) s.channels.push_back(faders_of(channel));
  for (Bus bus : kBuses) {
    const BusSetup setup = bus_setup(config.buses, bus);
    s.buses[bus] = SceneBus{setup.gain, setup.relay_gain, setup.relay_on, setup.dsp.plugins};
  }
  return s;
}

// The members of a scene: "name", "channels", every master gain, every relay gain
// and switch (bus by bus), every plugin list.
Scene scene_from_json(const Json& value) {
  ObjectReader r(value, "a scene");
  std::vector<std::string> keys{"name", "channels"};
  for (Bus bus : kBuses) keys.push_back(bus_key(bus, "_gain"));
  for (Bus bus : kBuses) {
    keys.push_back(bus_key(bus, "_relay_gain"));
    keys.push_back(bus_key(bus, "_relay_on"));
  }
  require_all(r, keys);

  Scene s;
  s.name = r.string("name");
  s.channels = read_entries(array_member(r, "channels"), "channels", faders_from_json);
  for (Bus bus : kBuses) s.buses[bus].gain = r.finite_f32(bus_key(bus, "_gain"));
  for (Bus bus : kBuses) {
    s.buses[bus].relay_gain = r.finite_f32(bus_key(bus, "_relay_gain"));
    s.buses[bus].relay_on = r.boolean(bus_key(bus, "_relay_on"));
  }
  for (Bus bus : kBuses) s.buses[bus].plugins = plugins_from_json(r, bus_key(bus, "_dsp_plugins"));
  return s;
}

Json scene_to_json(const Scene& scene) {
  Json channels = Json::array();
  for (const auto& f : scene.channels) channels.push_back(faders_to_json(f));

  Json out = Json::object();
  out["name"] = scene.name;
  out["channels"] = std::move(channels);
  for (Bus bus : kBuses) out[bus_key(bus, "_gain")] = json::f32(scene.buses[bus].gain);
  for (Bus bus : kBuses) {
    out[bus_key(bus, "_relay_gain")] = json::f32(scene.buses[bus].relay_gain);
    out[bus_key(bus, "_relay_on")] = scene.buses[bus].relay_on;
  }
  for (Bus bus : kBuses) out[bus_key(bus, "_dsp_plugins")] = plugins_to_json(scene.buses[bus].plugins);
  return out;
}

}  // namespace vantle::config
