/*
 * Builds the mixer's JSON configuration in memory: each setter writes one member of a JSON object
 * and returns the builder, so calls chain. A Channel is built apart and copied into the "channels"
 * array by MixerConfig::channel, so changing that Channel afterwards leaves the configuration as
 * it was. Members such as "buses", "ingest", "local_relay_sink" and "autoconnect" come into being
 * on their first write. Scalar setters overwrite on a second call, while list setters append.
 */
#include "support/mixer_config.hpp"

#include <utility>

namespace vantle::test {

using json::Json;

// Only "id" is written here; a channel with no "kind" member is stereo, and mono() adds one.
Channel::Channel(std::string id) : json_(Json::object()) { json_["id"] = std::move(id); }

Channel& Channel::mono() {
  json_["kind"] = "mono";
  return *this;
}

Channel& Channel::label(std::string label) {
  json_["label"] = std::move(label);
  return *this;
}

Channel& Channel::main(double gain) {
  json_["main_gain"] = gain;
  return *this;
}

// Muting is its own member, so a channel can carry a main gain and be muted at once.
Channel& Channel::main_muted() {
  json_["main_muted"] = true;
  return *this;
}

Channel& Channel::monitor(double gain) {
  json_["monitor_gain"] = gain;
  return *this;
}

Channel& Channel::cue(double gain) {
  json_["cue_gain"] = gain;
  return *this;
}

Channel& Channel::pan(double pan) {
  json_["pan"] = pan;
  return *this;
}

Channel& Channel::ingest_slot(std::uint64_t slot) {
  json_["ingest_slot"] = slot;
  return *this;
}

// "channels" starts as an empty array, so a configuration without channel() calls still writes it.
MixerConfig::MixerConfig() : json_(Json::object()) { json_["channels"] = Json::array(); }

// Each state file is a fixed name under dir: a dir of "home" gives "home/meters.json". The last
// set() supplies the builder returned.
MixerConfig& MixerConfig::state_files_in(const std::filesystem::path& dir) {
  set("meters_file", (dir / "meters.json").string());
  set("gains_file", (dir / "gains.json").string());
  set("scenes_file", (dir / "scenes.json").string());
  set("relay_assignments_file", (dir / "relay-assignments.json").string());
  return set("session_delay_file", (dir / "session-delays.json").string());
}

MixerConfig& MixerConfig::jack_name(std::string name) { return set("jack_name", std::move(name)); }
MixerConfig& MixerConfig::control_port(std::uint16_t port) { return set("control_port", port); }
MixerConfig& MixerConfig::control_bind(std::string address) { return set("control_bind", std::move(address)); }
MixerConfig& MixerConfig::broadcast_port(std::uint16_t port) { return set("broadcast_port", port); }
MixerConfig& MixerConfig::broadcast_frames(std::uint16_t frames) { return set("broadcast_frames", frames); }
// Called after state_files_in, this replaces only the meters path, because set() overwrites the
// member.
MixerConfig& MixerConfig::meters_file(const std::filesystem::path& path) { return set("meters_file", path.string()); }

MixerConfig& MixerConfig::channel(const Channel& channel) {
  json_["channels"].push_back(channel.json());
  return *this;
}

// Several bus() calls add or replace members side by side in the one "buses" object.
MixerConfig& MixerConfig::bus(std::string_view member, Json value) {
  json_["buses"][std::string(member)] = std::move(value);
  return *this;
}

// bus_plugins("main", p) writes buses.main_dsp = {"plugins": p}; a second call for the same bus
// replaces the whole chain.
MixerConfig& MixerConfig::bus_plugins(std::string_view bus, Json plugins) {
  return this->bus(std::string(bus) + "_dsp", Json{{"plugins", std::move(plugins)}});
}

MixerConfig& MixerConfig::ingest_slots(std::uint64_t count) {
  json_["ingest"]["slot_count"] = count;
  return *this;
}

// With ms 0 nothing is written, so a value set by an earlier call stays.
MixerConfig& MixerConfig::ingest_jitter_ms(std::uint32_t ms) {
  if (ms != 0) json_["ingest"]["jitter_ms"] = ms;
  return *this;
}

// Each call appends one sender to ingest.sender, so call order is array order.
MixerConfig& MixerConfig::sender(std::string name, int channels, std::uint64_t start_slot) {
  json_["ingest"]["sender"].push_back(Json{{"name", std::move(name)}, {"channels", channels}, {"start_slot", start_slot}});
  return *this;
}

MixerConfig& MixerConfig::local_sink(std::string name, std::string left, std::string right,
                                     std::optional<std::string> default_bus) {
  // The ports keep the order left, right; default_bus is written only when given.
  Json sink = {{"name", std::move(name)}, {"ports", Json::array({std::move(left), std::move(right)})}};
  if (default_bus) sink["default_bus"] = std::move(*default_bus);
  json_["local_relay_sink"].push_back(std::move(sink));
  return *this;
}

MixerConfig& MixerConfig::autoconnect(std::string src, std::string dst) {
  json_["autoconnect"].push_back(Json{{"src", std::move(src)}, {"dst", std::move(dst)}});
  return *this;
}

MixerConfig& MixerConfig::multicast(std::string group_addr, std::uint16_t group_port) {
  return set("multicast", Json{{"enabled", true}, {"group_addr", std::move(group_addr)}, {"group_port", group_port}});
}

MixerConfig& MixerConfig::midi(Json surface) { return set("midi", std::move(surface)); }

// Every named setter ends here, so a member is replaced whole, never merged: set("buses", ...)
// drops what bus() wrote.
MixerConfig& MixerConfig::set(std::string_view member, Json value) {
  json_[std::string(member)] = std::move(value);
  return *this;
}

}  // namespace vantle::test
