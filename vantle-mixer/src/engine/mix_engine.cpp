#include "engine/mix_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/port_layout.hpp"
#include "handoff/feed.hpp"
#include "util/error.hpp"
#include "util/realtime.hpp"

namespace vantle::engine {

namespace {

using config::Bus;

// The live scene holds its initial scene pending until the engine takes it.
InstalledScene* take_initial(LiveScene& scene) {
  InstalledScene* initial = scene.rt_take_new();
  if (initial == nullptr) throw Error("internal: live scene has no initial scene");
  return initial;
}

template <std::size_t... I>
std::array<dsp::BusChain, sizeof...(I)> take_chains(InstalledScene& scene, std::index_sequence<I...>) {
  return {dsp::BusChain(std::move(scene.chains[config::kBuses[I]].chain))...};
}

std::array<dsp::BusChain, config::kBusCount> initial_chains(InstalledScene& scene) {
  for (auto& slot : scene.chains) slot.taken = true;
  return take_chains(scene, std::make_index_sequence<config::kBusCount>());
}

// |x| as its bit pattern. For non-negative floats the order of the patterns is the
// order of the values, and an integer maximum vectorizes where a float one does not.
// (A NaN sample shows as NaN in the meters.)
inline std::uint32_t abs_bits(float x) noexcept { return std::bit_cast<std::uint32_t>(x) & 0x7fffffffu; }
inline float from_bits(std::uint32_t bits) noexcept { return std::bit_cast<float>(bits); }

// One channel's slice into the six bus sums, with its input peaks. Port buffers never
// overlap, which lets the compiler vectorize this loop.
void mix_slice(const float* __restrict left, const float* __restrict right, std::size_t n, float gl, float gr,
               float send_main, float send_monitor, float send_cue, float* __restrict main_l,
               float* __restrict main_r, float* __restrict monitor_l, float* __restrict monitor_r,
               float* __restrict cue_l, float* __restrict cue_r, std::uint32_t& peak_l_bits,
               std::uint32_t& peak_r_bits) noexcept {
  std::uint32_t peak_l = peak_l_bits, peak_r = peak_r_bits;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = left[i] * gl;
    const float b = right[i] * gr;
    main_l[i] += send_main * a;
    main_r[i] += send_main * b;
    monitor_l[i] += send_monitor * a;
    monitor_r[i] += send_monitor * b;
    cue_l[i] += send_cue * a;
    cue_r[i] += send_cue * b;
    const std::uint32_t abs_a = abs_bits(a);
    const std::uint32_t abs_b = abs_bits(b);
    peak_l = abs_a > peak_l ? abs_a : peak_l;
    peak_r = abs_b > peak_r ? abs_b : peak_r;
  }
  peak_l_bits = peak_l;
  peak_r_bits = peak_r;
}

// v + (target - v) / k, in single precision.
inline void step_toward(float& v, float target, float k) noexcept { v = v + (target - v) / k; }

void step_faders(config::ChannelFaders& v, const config::ChannelFaders& t, float k) noexcept {
  for (Bus bus : config::kBuses) step_toward(v.send[bus], t.send[bus], k);
  for (Bus bus : config::kBuses) step_toward(v.muted[bus], t.muted[bus], k);
  step_toward(v.pan, t.pan, k);
}

// A bus's gliding values as the scene sets them.
BusLevels levels_of(const config::SceneBus& bus) noexcept { return {bus.gain, bus.relay_gain, bus.relay_on}; }

// Gain, then the hard clip at full scale. NaN (a broken input or gain) becomes
// silence here, so it cannot reach the plugins and stay in their feedback loops.
// Returns the peak of the clipped samples.
float master_stage(float* samples, std::uint32_t frames, float gain) noexcept {
  float peak = 0.0f;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float y = samples[i] * gain;
    y = y > 1.0f ? 1.0f : y;
    y = y < -1.0f ? -1.0f : y;
    y = y == y ? y : 0.0f;
    samples[i] = y;
    const float a = std::fabs(y);
    peak = a > peak ? a : peak;
  }
  return peak;
}

}  // namespace

MixEngine::MixEngine(const config::Config& config, Parts parts)
    : scene_(std::move(parts.scene)),
      stats_(std::move(parts.stats)),
      meters_(std::move(parts.meters)),
      bus_rings_(std::move(parts.bus_rings)),
      slot_rings_(std::move(parts.slot_rings)),
      slot_flowing_(slot_rings_.size(), 0),
      sink_feeds_(std::move(parts.sink_feeds)),
      loudness_(std::move(parts.loudness)),
      current_(take_initial(*scene_)),
      chains_(initial_chains(*current_)),
      ingest_left_(kSliceFrames),
      ingest_right_(kSliceFrames),
      interleave_(2 * kSliceFrames) {
  // Nothing glides at start: the working values are the initial scene's.
  const config::Scene& initial = current_->scene;
  ramp_.resize(config.channels.size());
  std::copy_n(initial.channels.begin(), std::min(ramp_.size(), initial.channels.size()), ramp_.begin());
  for (Bus bus : config::kBuses) levels_[bus] = levels_of(initial.buses[bus]);
  ramp_ms_ = config.ramp_ms;
  ramp_cycles_ = scene_->ramp_cycles();
  period_ = stats_->buffer_size.load(std::memory_order_relaxed);
  rate_ = stats_->sample_rate.load(std::memory_order_relaxed);

  for (std::size_t i = 0; i < config.channels.size(); ++i) {
    const auto& channel = config.channels[i];
    ChannelInput input;
    input.width = channel.kind == config::ChannelKind::kMono ? 1 : 2;
    if (channel.ingest_slot) {
      input.from_ingest = true;
      input.first = static_cast<std::size_t>(*channel.ingest_slot);
    } else {
      input.first = static_cast<std::size_t>(parts.channel_first_port.at(i));
    }
    channels_.push_back(input);
  }
  for (const auto& sink : config.local_relay_sink) {
    auto* cell = sink_feeds_ ? sink_feeds_->cell(sink.name) : nullptr;
    if (cell == nullptr) throw Error("internal: local sink '" + sink.name + "' has no atomic");
    sink_cells_.push_back(cell);
  }
}

MixEngine::~MixEngine() { delete current_; }

// JACK announces a new period (or rate) in the statistics before the first cycle
// that uses it. The glide length is recomputed so a glide still lasts ramp_ms, and
// a glide under way keeps the time it has left: its remaining steps are recounted
// in cycles of the new length (at least one, so it still lands on its target).
void MixEngine::follow_jack_timing() noexcept {
  const std::uint32_t period = stats_->buffer_size.load(std::memory_order_relaxed);
  const std::uint32_t rate = stats_->sample_rate.load(std::memory_order_relaxed);
  if (period == period_ && rate == rate_) return;
  if (steps_left_ > 0 && period_ > 0 && rate_ > 0 && period > 0 && rate > 0) {
    const double seconds_left = static_cast<double>(steps_left_) * period_ / rate_;
    const double steps = std::ceil(seconds_left * rate / period - 1e-9);
    steps_left_ = steps < 1.0 ? 1u : steps > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(steps);
  }
  ramp_cycles_ = LiveScene::ramp_cycles_for(rate, period, ramp_ms_);
  period_ = period;
  rate_ = rate;
}

void MixEngine::take_new_scene() noexcept {
  InstalledScene* fresh = scene_->rt_take_new();
  if (fresh == nullptr) return;
  scene_->rt_retire(current_);
  current_ = fresh;
  steps_left_ = ramp_cycles_;
}

void MixEngine::glide(const config::Scene& target) noexcept {
  const std::size_t shared = std::min(ramp_.size(), target.channels.size());
  // Switches do not glide.
  for (Bus bus : config::kBuses) levels_[bus].relay_on = target.buses[bus].relay_on;
  if (steps_left_ > 0) {
    const auto k = static_cast<float>(steps_left_);
    for (std::size_t i = 0; i < shared; ++i) step_faders(ramp_[i], target.channels[i], k);
    for (Bus bus : config::kBuses) {
      step_toward(levels_[bus].gain, target.buses[bus].gain, k);
      step_toward(levels_[bus].relay_gain, target.buses[bus].relay_gain, k);
    }
    if (--steps_left_ > 0) return;
  }
  // The last step, and every cycle without a glide, lands exactly on the target.
  std::copy_n(target.channels.begin(), shared, ramp_.begin());
  for (Bus bus : config::kBuses) levels_[bus] = levels_of(target.buses[bus]);
}

void MixEngine::mix_channel(std::size_t position, std::uint32_t frames, const CycleBuffers& io) noexcept {
  const ChannelInput& input = channels_[position];
  const config::ChannelFaders& f = ramp_[position];
  const float gl = f.pan <= 0.0f ? 1.0f : 1.0f - f.pan;
  const float gr = f.pan <= 0.0f ? 1.0f + f.pan : 1.0f;
  config::PerBus<float> send;
  for (Bus bus : config::kBuses) send[bus] = (1.0f - f.muted[bus]) * f.send[bus];
  const float send_main = send[Bus::kMain];
  const float send_monitor = send[Bus::kMonitor];
  const float send_cue = send[Bus::kCue];
  float* main_l = io.outputs[bus_port(Bus::kMain, 0)];
  float* main_r = io.outputs[bus_port(Bus::kMain, 1)];
  float* monitor_l = io.outputs[bus_port(Bus::kMonitor, 0)];
  float* monitor_r = io.outputs[bus_port(Bus::kMonitor, 1)];
  float* cue_l = io.outputs[bus_port(Bus::kCue, 0)];
  float* cue_r = io.outputs[bus_port(Bus::kCue, 1)];

  std::uint32_t peak_l = 0, peak_r = 0;  // as bit patterns, see abs_bits
  for (std::uint32_t offset = 0; offset < frames; offset += kSliceFrames) {
    const std::uint32_t n = std::min<std::uint32_t>(kSliceFrames, frames - offset);
    const float* left;
    const float* right;
    if (input.from_ingest) {
      read_slot(input.first, ingest_left_.data(), n);
      left = ingest_left_.data();
      if (input.width == 2) {
        read_slot(input.first + 1, ingest_right_.data(), n);
        right = ingest_right_.data();
      } else {
        right = left;
      }
    } else {
      left = io.inputs[input.first] + offset;
      right = input.width == 2 ? io.inputs[input.first + 1] + offset : left;
    }
    mix_slice(left, right, n, gl, gr, send_main, send_monitor, send_cue, main_l + offset, main_r + offset,
              monitor_l + offset, monitor_r + offset, cue_l + offset, cue_r + offset, peak_l, peak_r);
  }

  if (position < meters::kMeteredChannels) {
    const float in_l = from_bits(peak_l);
    const float in_r = from_bits(peak_r);
    // A send's peak is the input peak times the send factor: rounding is monotonic,
    // so this is exactly the largest of the products.
    auto& frame = meters_->rt_frame();
    frame.channels[meters::kInput][position] = {in_l, in_r};
    for (Bus bus : config::kBuses) {
      frame.channels[meters::send_list(bus)][position] = {std::fabs(send[bus]) * in_l, std::fabs(send[bus]) * in_r};
    }
  }
}

void MixEngine::read_slot(std::size_t slot, float* out, std::uint32_t n) noexcept {
  const bool whole = slot_rings_[slot].read_or_silence(out, n) == n;
  if (!whole && slot_flowing_[slot]) {
    auto& underruns = stats_->slot_underruns(slot);
    underruns.store(underruns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // the only writer
  }
  slot_flowing_[slot] = whole;
  auto& reads = stats_->slot_reads(slot);
  reads.store(reads.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // the only writer
}

template <class Push>
void MixEngine::interleaved_slices(const float* left, const float* right, std::uint32_t frames, Push&& push) noexcept {
  for (std::uint32_t offset = 0; offset < frames; offset += kSliceFrames) {
    const std::uint32_t n = std::min<std::uint32_t>(kSliceFrames, frames - offset);
    for (std::uint32_t i = 0; i < n; ++i) {
      interleave_[2 * i] = left[offset + i];
      interleave_[2 * i + 1] = right[offset + i];
    }
    if (!push(interleave_.data(), n)) break;
  }
}

void MixEngine::process(std::uint32_t frames, const CycleBuffers& io) noexcept {
  rt::Scope realtime;
  follow_jack_timing();
  take_new_scene();
  const config::Scene& target = current_->scene;
  glide(target);
  for (Bus bus : config::kBuses) {
    chains_[config::bus_index(bus)].update(target.buses[bus].plugins, current_->chains[bus]);
  }

  for (Bus bus : config::kBuses) {
    for (std::size_t side = 0; side < kSides; ++side) {
      std::memset(io.outputs[bus_port(bus, side)], 0, sizeof(float) * frames);
    }
  }
  auto& frame = meters_->rt_frame();
  frame.channel_count = static_cast<std::uint32_t>(channels_.size());
  for (std::size_t p = 0; p < channels_.size(); ++p) mix_channel(p, frames, io);

  for (Bus bus : config::kBuses) {
    const float gain = levels_[bus].gain;
    const float left = master_stage(io.outputs[bus_port(bus, 0)], frames, gain);
    const float right = master_stage(io.outputs[bus_port(bus, 1)], frames, gain);
    frame.bus_out[bus] = std::max(left, right);
  }

  for (Bus bus : config::kBuses) {
    chains_[config::bus_index(bus)].process(io.outputs[bus_port(bus, 0)], io.outputs[bus_port(bus, 1)], frames);
  }

  for (Bus bus : config::kBuses) {
    const float gain = levels_[bus].relay_on ? levels_[bus].relay_gain : 0.0f;
    for (std::size_t side = 0; side < kSides; ++side) {
      const float* in = io.outputs[bus_port(bus, side)];
      float* relay = io.outputs[relay_port(bus, side)];
      for (std::uint32_t i = 0; i < frames; ++i) relay[i] = in[i] * gain;
    }
  }

  for (std::size_t s = 0; s < sink_cells_.size(); ++s) {
    const auto bus = handoff::bus_of_cell(sink_cells_[s]->load(std::memory_order_relaxed));
    for (std::size_t side = 0; side < kSides; ++side) {
      float* out = io.sink_outputs[kSides * s + side];
      if (bus) {
        std::memcpy(out, io.outputs[relay_port(*bus, side)], sizeof(float) * frames);
      } else {
        std::memset(out, 0, sizeof(float) * frames);
      }
    }
  }

  for (Bus bus : config::kBuses) {
    if (!levels_[bus].relay_on || !(levels_[bus].relay_gain > 0.0f)) continue;
    auto& ring = bus_rings_[config::bus_index(bus)];
    interleaved_slices(io.outputs[relay_port(bus, 0)], io.outputs[relay_port(bus, 1)], frames,
                       [&](const float* block, std::uint32_t n) {
                         // Frames that do not fit are dropped with every later frame of the cycle.
                         return ring.push_stereo_block(block, n) == n;
                       });
  }

  // The buses as they go on air, for the loudness meters: a full ring drops and counts.
  if (loudness_.engaged()) {
    for (Bus bus : config::kBuses) {
      interleaved_slices(io.outputs[bus_port(bus, 0)], io.outputs[bus_port(bus, 1)], frames,
                         [&](const float* block, std::uint32_t n) {
                           loudness_.push(bus, block, n);
                           return true;
                         });
    }
  }

  meters_->rt_publish();
}

}  // namespace vantle::engine
