#include "meters/loudness.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/log_limit.hpp"
#include "util/threads.hpp"

namespace vantle::meters {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::meters");
  return instance;
}

constexpr unsigned kChannels = 2;
// The histogram keeps integrated loudness and range in fixed memory however long the
// programme runs (a list of every 100 ms block would grow by megabytes a day); its
// 0.1 LU bins are well inside the 0.1 LU a meter may be off.
constexpr int kMode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                      EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
constexpr double kShortTermSeconds = 3.0;
// Frames measured per call, so a long backlog is measured in steps the control
// thread can get between.
constexpr std::size_t kChunkFrames = 4096;
constexpr auto kPeriod = std::chrono::milliseconds(20);

// One of libebur128's figures; it answers -HUGE_VAL for silence and for "nothing
// above the gate".
template <class Query>
std::optional<double> figure(Query query) {
  double value = 0.0;
  if (query(&value) != EBUR128_SUCCESS || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// ---- BusLoudness -------------------------------------------------------------------

BusLoudness::BusLoudness(std::uint32_t sample_rate)
    // 100 ms as libebur128 counts a window of 100 ms.
    : rate_(sample_rate), block_frames_(std::size_t{sample_rate} * 100 / 1000), programme_(fresh_state()) {
  if (block_frames_ == 0) {
    ebur128_destroy(&programme_);
    throw Error("libebur128 cannot measure stereo at " + std::to_string(rate_) + " Hz");
  }
}

BusLoudness::~BusLoudness() {
  if (programme_ != nullptr) ebur128_destroy(&programme_);
  if (next_ != nullptr) ebur128_destroy(&next_);
}

ebur128_state* BusLoudness::fresh_state() const {
  ebur128_state* state = ebur128_init(kChannels, rate_, kMode);
  if (state == nullptr) throw Error("libebur128 cannot measure stereo at " + std::to_string(rate_) + " Hz");
  return state;
}

void BusLoudness::add(const float* interleaved, std::size_t frames) {
  // A NaN or an infinity would stay in the filters' state and the gated sums for the
  // rest of the programme.
  const std::size_t samples = kChannels * frames;
  if (!std::all_of(interleaved, interleaved + samples, [](float x) { return std::isfinite(x); })) {
    clean_.assign(interleaved, interleaved + samples);
    for (float& x : clean_) x = std::isfinite(x) ? x : 0.0f;
    interleaved = clean_.data();
  }
  while (frames > 0) {
    const std::size_t n = std::min(frames, block_frames_ - block_filled_);
    feed(interleaved, n);
    interleaved += kChannels * n;
    frames -= n;
  }
}

void BusLoudness::feed(const float* interleaved, std::size_t frames) {
  if (ebur128_add_frames_float(programme_, interleaved, frames) != EBUR128_SUCCESS) {
    throw Error("libebur128 could not take " + std::to_string(frames) + " frames");
  }
  programme_frames_ += frames;
  for (unsigned channel = 0; channel < kChannels; ++channel) {
    double peak = 0.0;
    if (ebur128_prev_true_peak(programme_, channel, &peak) == EBUR128_SUCCESS) true_peak_ = std::max(true_peak_, peak);
  }
  block_filled_ += frames;
  if (block_filled_ < block_frames_) return;

  // A block is complete: its energy joins the windows, and a new programme starts here.
  block_filled_ = 0;
  double loudness = 0.0;
  double energy = 0.0;
  if (ebur128_loudness_window(programme_, 100, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness)) {
    energy = std::pow(10.0, (loudness + 0.691) / 10.0);  // BS.1770's offset undone
  }
  energies_[blocks_ % kShortTermBlocks] = energy;
  ++blocks_;
  if (next_ != nullptr) {
    ebur128_destroy(&programme_);
    programme_ = std::exchange(next_, nullptr);
    programme_frames_ = 0;
  }
}

void BusLoudness::restart_programme() {
  if (block_filled_ == 0) {
    ebur128_state* fresh = fresh_state();
    ebur128_destroy(&programme_);
    programme_ = fresh;
    programme_frames_ = 0;
  } else if (next_ == nullptr) {
    next_ = fresh_state();
  }
  // What the old measure hears until the block ends belongs to the new programme's peak.
  true_peak_ = 0.0;
}

std::optional<double> BusLoudness::window(std::size_t blocks) const {
  if (blocks_ < blocks) return std::nullopt;
  double sum = 0.0;
  for (std::size_t i = 1; i <= blocks; ++i) sum += energies_[(blocks_ - i) % kShortTermBlocks];
  const double mean = sum / static_cast<double>(blocks);
  if (!(mean > 0.0)) return std::nullopt;
  return -0.691 + 10.0 * std::log10(mean);
}

LoudnessReading BusLoudness::reading() const {
  LoudnessReading out;
  out.momentary_lufs = window(kMomentaryBlocks);
  out.short_term_lufs = window(kShortTermBlocks);
  // A programme about to start has nothing to show yet.
  if (next_ == nullptr) {
    out.integrated_lufs = figure([&](double* v) { return ebur128_loudness_global(programme_, v); });
    // The range needs one whole short-term window of programme above the gate.
    if (out.integrated_lufs && programme_frames_ >= static_cast<std::uint64_t>(kShortTermSeconds * rate_)) {
      out.range_lu = figure([&](double* v) { return ebur128_loudness_range(programme_, v); });
    }
  }
  if (true_peak_ > 0.0) out.true_peak_dbtp = 20.0 * std::log10(true_peak_);
  return out;
}

// ---- LoudnessMeters ----------------------------------------------------------------

LoudnessMeters::LoudnessMeters(std::uint32_t sample_rate, handoff::LoudnessSource source)
    : rate_(sample_rate), source_(std::move(source)), scratch_(kChannels * kChunkFrames) {
  for (config::Bus bus : config::kBuses) buses_[bus] = std::make_unique<BusLoudness>(sample_rate);
}

std::size_t LoudnessMeters::pump(std::uint32_t sample_rate) {
  std::size_t measured = 0;
  std::unique_lock lock(mutex_);
  if (sample_rate != rate_ && sample_rate > 0) {
    logger().info("loudness: JACK runs at {} Hz now; every measure starts again", sample_rate);
    config::PerBus<std::unique_ptr<BusLoudness>> fresh;
    for (config::Bus bus : config::kBuses) fresh[bus] = std::make_unique<BusLoudness>(sample_rate);
    buses_ = std::move(fresh);
    rate_ = sample_rate;
  }
  lock.unlock();
  for (config::Bus bus : config::kBuses) {
    while (std::size_t frames = source_.pop(bus, scratch_.data(), kChunkFrames)) {
      lock.lock();
      buses_[bus]->add(scratch_.data(), frames);
      lock.unlock();
      measured += frames;
    }
  }
  return measured;
}

config::PerBus<LoudnessReading> LoudnessMeters::readings() {
  config::PerBus<LoudnessReading> out;
  std::lock_guard lock(mutex_);
  for (config::Bus bus : config::kBuses) {
    out[bus] = buses_[bus]->reading();
    out[bus].dropped = source_.dropped(bus);  // an atomic the process callback counts
  }
  return out;
}

void LoudnessMeters::restart_programme(std::optional<config::Bus> bus) {
  std::lock_guard lock(mutex_);
  for (config::Bus each : config::kBuses) {
    if (!bus || *bus == each) buses_[each]->restart_programme();
  }
}

void start_loudness_meter(std::shared_ptr<LoudnessMeters> meters, std::shared_ptr<const handoff::EngineStats> stats,
                          Lifeline lifeline) {
  with_context("spawn loudness meter", [&] {
    spawn_detached("loudness", [meters = std::move(meters), stats = std::move(stats),
                                lifeline = std::move(lifeline)]() mutable {
      log::LineLimit failures(std::chrono::seconds(10));
      while (lifeline.alive()) {
        try {
          meters->pump(stats->sample_rate.load(std::memory_order_relaxed));
        } catch (const std::exception& e) {
          if (failures.admit(log::LineLimit::Clock::now())) logger().warn("loudness: {}", e.what());
        }
        if (!lifeline.sleep_for(kPeriod)) break;
      }
    });
  });
}

}  // namespace vantle::meters
