// Mixer configurations for tests and load tools, written as the JSON the mixer
// reads. Only what a test sets is written: everything else takes the mixer's own
// defaults, and a value the mixer refuses or clamps can be set like any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vantle::test {

// One entry of "channels": stereo unless made mono.
class Channel {
 public:
  explicit Channel(std::string id);

  Channel& mono();
  Channel& label(std::string label);
  Channel& main(double gain);
  Channel& main_muted();
  Channel& monitor(double gain);
  Channel& cue(double gain);
  Channel& pan(double pan);
  Channel& ingest_slot(std::uint64_t slot);

  const json::Json& json() const { return json_; }

 private:
  json::Json json_;
};

// A mono channel, the kind most tests play a single level into.
inline Channel mono(std::string id) { return std::move(Channel(std::move(id)).mono()); }

class MixerConfig {
 public:
  MixerConfig();  // no channels, every other member absent

  // Meters, gains, scenes, relay assignments and session delays all in `dir`, so a
  // test writes nothing outside its own directory.
  MixerConfig& state_files_in(const std::filesystem::path& dir);
  MixerConfig& jack_name(std::string name);
  MixerConfig& control_port(std::uint16_t port);
  MixerConfig& control_bind(std::string address);
  MixerConfig& broadcast_port(std::uint16_t port);
  MixerConfig& broadcast_frames(std::uint16_t frames);
  MixerConfig& meters_file(const std::filesystem::path& path);

  MixerConfig& channel(const Channel& channel);
  // A member of "buses": `bus("cue_relay_gain", 0.5)`, `bus("main", Json::array({"l", "r"}))`.
  MixerConfig& bus(std::string_view member, json::Json value);
  // The plugins of a bus's chain ("main", "monitor" or "cue").
  MixerConfig& bus_plugins(std::string_view bus, json::Json plugins);
  MixerConfig& ingest_slots(std::uint64_t count);
  // The senders' jitter buffer; 0 (the mixer's default) writes nothing.
  MixerConfig& ingest_jitter_ms(std::uint32_t ms);
  MixerConfig& sender(std::string name, int channels, std::uint64_t start_slot);
  MixerConfig& local_sink(std::string name, std::string left, std::string right,
                          std::optional<std::string> default_bus = std::nullopt);
  MixerConfig& autoconnect(std::string src, std::string dst);
  MixerConfig& multicast(std::string group_addr, std::uint16_t group_port);
  MixerConfig& midi(json::Json surface);
  // Any other member, as given.
  MixerConfig& set(std::string_view member, json::Json value);

  const json::Json& json() const { return json_; }
  std::string text() const { return json_.dump(2); }

 private:
  json::Json json_;
};

}  // namespace vantle::test
