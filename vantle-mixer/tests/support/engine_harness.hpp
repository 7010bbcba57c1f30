// The mix engine without JACK: plain buffers stand in for the ports, so tests and
// benchmarks can run cycles directly and look at every output.
#pragma once

#include <memory>
#include <vector>

#include "config/config.hpp"
#include "engine/live_scene.hpp"
#include "engine/mix_engine.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/handoff.hpp"
#include "handoff/local_sinks.hpp"
#include "handoff/loudness_rings.hpp"
#include "meters/meter_slot.hpp"

namespace vantle::test {

class EngineHarness {
 public:
  static constexpr std::size_t kMaxFrames = 16384;

  explicit EngineHarness(config::Config config, std::uint32_t sample_rate = 48000, std::uint32_t buffer_size = 256);

  // One cycle of `frames` frames (at most kMaxFrames).
  void run(std::uint32_t frames);

  // The buffer of the input port at `position` (registration order).
  std::vector<float>& input(std::size_t position) { return inputs_[position]; }
  std::size_t input_count() const { return inputs_.size(); }
  // Fills every sample of an input port with `value`.
  void fill_input(std::size_t position, float value);
  // One of the bus and relay-line outputs, at its place in engine/port_layout.hpp.
  const std::vector<float>& output(std::size_t index) const { return outputs_[index]; }
  const std::vector<float>& sink_output(std::size_t index) const { return sinks_[index]; }

  // One change to the live scene, as a writer makes it.
  template <class Change>
  void change_scene(Change change) {
    scene->edit([&](config::Scene& next) {
      change(next);
      return true;
    });
  }

  config::Config config;
  std::shared_ptr<engine::LiveScene> scene;
  std::shared_ptr<handoff::EngineStats> stats;
  std::shared_ptr<meters::MeterSlot> meters;
  std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds;
  std::unique_ptr<handoff::RtHandoff> handoff;
  handoff::NetworkEnds network;
  // The loudness meters' end of the bus signal.
  handoff::LoudnessSource loudness;
  std::unique_ptr<engine::MixEngine> engine;

 private:
  std::vector<std::vector<float>> inputs_, outputs_, sinks_;
  std::vector<const float*> input_pointers_;
  std::vector<float*> output_pointers_, sink_pointers_;
};

}  // namespace vantle::test
