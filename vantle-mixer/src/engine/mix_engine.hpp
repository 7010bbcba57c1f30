// The mix cycle, run by the process callback once per JACK period: glide toward the
// live scene, mix every channel into the three buses, master gain and clip, plugin
// chains, relay lines, local sinks, the handoff to the network, the meters.
// Everything it needs is allocated when it is built; a cycle never allocates, locks,
// waits or makes a system call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/bus.hpp"
#include "config/config.hpp"
#include "dsp/bus_chain.hpp"
#include "engine/live_scene.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/handoff.hpp"
#include "handoff/local_sinks.hpp"
#include "handoff/loudness_rings.hpp"
#include "meters/meter_slot.hpp"

namespace vantle::engine {

// Long cycles are mixed in slices of this many frames, so scratch space is fixed.
inline constexpr std::size_t kSliceFrames = 4096;

// The port buffers of one cycle.
struct CycleBuffers {
  const float* const* inputs = nullptr;  // channel input ports, in registration order
  float* const* outputs = nullptr;       // the bus and relay-line outputs (port_layout.hpp)
  float* const* sink_outputs = nullptr;  // two per local relay sink
};

// What the engine glides per bus (the relay switch is taken as it is).
struct BusLevels {
  float gain = 1.0f;
  float relay_gain = 1.0f;
  bool relay_on = true;
};

struct ChannelInput {
  bool from_ingest = false;
  std::size_t first = 0;  // first input port, or first ingest slot
  std::size_t width = 2;  // 1 mono, 2 stereo
};

class MixEngine {
 public:
  struct Parts {
    std::vector<int> channel_first_port;  // per channel; negative for ingest-fed channels
    std::shared_ptr<LiveScene> scene;
    std::shared_ptr<handoff::EngineStats> stats;
    std::shared_ptr<meters::MeterSlot> meters;
    handoff::BusProducers bus_rings;
    std::vector<handoff::SampleRing::Consumer> slot_rings;
    std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds;
    // The bus signal for the loudness meters; a default feed when there are none.
    handoff::LoudnessFeed loudness;
  };

  // Takes the live scene's current scene and chains. Throws Error
  // "internal: local sink '{}' has no atomic". Not on the real-time thread.
  MixEngine(const config::Config& config, Parts parts);
  ~MixEngine();
  MixEngine(const MixEngine&) = delete;
  MixEngine& operator=(const MixEngine&) = delete;

  // Real-time thread: one cycle of `frames` frames.
  void process(std::uint32_t frames, const CycleBuffers& io) noexcept;

 private:
  void follow_jack_timing() noexcept;
  void take_new_scene() noexcept;
  void glide(const config::Scene& target) noexcept;
  void mix_channel(std::size_t position, std::uint32_t frames, const CycleBuffers& io) noexcept;
  void read_slot(std::size_t slot, float* out, std::uint32_t n) noexcept;
  // Interleaves a stereo pair into the scratch slice by slice and hands each slice to
  // `push`; stops early when `push` returns false.
  template <class Push>
  void interleaved_slices(const float* left, const float* right, std::uint32_t frames, Push&& push) noexcept;

  std::vector<ChannelInput> channels_;
  std::shared_ptr<LiveScene> scene_;
  std::shared_ptr<handoff::EngineStats> stats_;
  std::shared_ptr<meters::MeterSlot> meters_;
  handoff::BusProducers bus_rings_;
  std::vector<handoff::SampleRing::Consumer> slot_rings_;
  // Per slot: whether its last read was whole, so a dry spell counts one underrun.
  std::vector<std::uint8_t> slot_flowing_;
  std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds_;
  std::vector<std::atomic<std::uint8_t>*> sink_cells_;
  handoff::LoudnessFeed loudness_;

  // The scene being glided toward (owned until retired) and the chains it feeds.
  InstalledScene* current_ = nullptr;
  std::array<dsp::BusChain, config::kBusCount> chains_;  // in `config::kBuses` order

  // The gliding copy of the scene's values.
  std::vector<config::ChannelFaders> ramp_;  // one per channel input
  config::PerBus<BusLevels> levels_;
  std::uint32_t steps_left_ = 0;

  // Glide length in cycles, and the JACK period and rate it was computed for; JACK
  // may change both while the engine runs (see follow_jack_timing).
  std::uint32_t ramp_ms_ = 0;
  std::uint32_t ramp_cycles_ = 1;
  std::uint32_t period_ = 0;
  std::uint32_t rate_ = 0;

  // Scratch for ingest samples and relay blocks, one slice long.
  std::vector<float> ingest_left_, ingest_right_, interleave_;
};

}  // namespace vantle::engine
