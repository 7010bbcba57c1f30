/*
 * Builds a mix engine over plain float buffers instead of JACK ports. The constructor sizes one
 * buffer per input port, bus output and relay-sink channel, and wires the shared scene, stats,
 * meters, handoff and loudness parts into the engine. run() then passes the buffer pointers to one
 * process cycle, so a test fills inputs, runs, and reads outputs.
 */
#include "support/engine_harness.hpp"

#include <algorithm>

#include "config/scene.hpp"
#include "engine/port_layout.hpp"

namespace vantle::test {

EngineHarness::EngineHarness(config::Config cfg, std::uint32_t sample_rate, std::uint32_t buffer_size)
    : config(std::move(cfg)) {
  // first_port maps each configured channel to the index of its first input buffer, and
  // ingest-slot channels get -1 and take no buffer. For mono, stereo, ingest, mono the map is 0,
  // 1, -1, 3 and ports ends at 4.
  std::vector<int> first_port;
  std::size_t ports = 0;
  for (const auto& channel : config.channels) {
    if (channel.ingest_slot) {
      first_port.push_back(-1);
      continue;
    }
    first_port.push_back(static_cast<int>(ports));
    ports += channel.kind == config::ChannelKind::kMono ? 1 : 2;
  }
  inputs_.assign(ports, std::vector<float>(kMaxFrames, 0.0f));
  outputs_.assign(engine::kBusOutputCount, std::vector<float>(kMaxFrames, 0.0f));
  // Each local relay sink gets two buffers, so two sinks make four.
  sinks_.assign(2 * config.local_relay_sink.size(), std::vector<float>(kMaxFrames, 0.0f));
  // The pointer arrays are taken only after every buffer is sized, and nothing here resizes the
  // buffers later, so the pointers stay valid for run.
  for (auto& v : inputs_) input_pointers_.push_back(v.data());
  for (auto& v : outputs_) output_pointers_.push_back(v.data());
  for (auto& v : sinks_) sink_pointers_.push_back(v.data());

  stats = std::make_shared<handoff::EngineStats>(sample_rate, buffer_size, config.ingest.slot_count);
  scene = std::make_shared<engine::LiveScene>(
      config::default_scene(config), engine::LiveScene::ramp_cycles_for(sample_rate, buffer_size, config.ramp_ms),
      sample_rate);
  meters = std::make_shared<meters::MeterSlot>();
  sink_feeds = std::make_shared<handoff::LocalSinkFeeds>(config.local_relay_sink);
  handoff = std::make_unique<handoff::RtHandoff>(config.broadcast_frames, config.ingest.slot_count);
  network = handoff->network_ends();
  auto [loudness_feed, loudness_source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(sample_rate));
  loudness = std::move(loudness_source);
  engine = std::make_unique<engine::MixEngine>(
      config, engine::MixEngine::Parts{first_port, scene, stats, meters, handoff->rt_sinks(),
                                       handoff->rt_ingest_sinks(), sink_feeds, std::move(loudness_feed)});
}

void EngineHarness::fill_input(std::size_t position, float value) {
  std::fill(inputs_[position].begin(), inputs_[position].end(), value);
}

// frames must not exceed kMaxFrames, since every buffer holds exactly that many samples.
void EngineHarness::run(std::uint32_t frames) {
  engine->process(frames, engine::CycleBuffers{input_pointers_.data(), output_pointers_.data(), sink_pointers_.data()});
}

}  // namespace vantle::test
