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
constexpr double kMomentarySeconds = 0.4;
constexpr double kShortTermSeconds = 3.0;
// Frames measured per call, so a long backlog is measured in steps the control
// thread can get between.
constexpr std::size_t kChunkFrames = 4096;
constexpr auto kPeriod = std::chrono::milliseconds(20);

std::uint64_t frames_for(double seconds, std::uint32_t rate) {
  return static_cast<std::uint64_t>(std::ceil(seconds * rate));
}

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

BusLoudness::BusLoudness(std::uint32_t sample_rate) : rate_(sample_rate), programme_(fresh_measure()) {}

BusLoudness::~BusLoudness() {
  release(programme_);
  release(windows_);
}

BusLoudness::BusLoudness(BusLoudness&& other) noexcept
    : rate_(other.rate_),
      programme_(std::exchange(other.programme_, {})),
      windows_(std::exchange(other.windows_, {})),
      true_peak_(other.true_peak_),
      clean_(std::move(other.clean_)) {}

BusLoudness& BusLoudness::operator=(BusLoudness&& other) noexcept {
  if (this != &other) {
    release(programme_);
    release(windows_);
    rate_ = other.rate_;
    programme_ = std::exchange(other.programme_, {});
    windows_ = std::exchange(other.windows_, {});
    true_peak_ = other.true_peak_;
    clean_ = std::move(other.clean_);
  }
  return *this;
}

BusLoudness::Measure BusLoudness::fresh_measure() const {
  ebur128_state* state = ebur128_init(kChannels, rate_, kMode);
  if (state == nullptr) throw Error("libebur128 cannot measure stereo at " + std::to_string(rate_) + " Hz");
  return Measure{state, 0};
}

void BusLoudness::release(Measure& measure) noexcept {
  if (measure.state != nullptr) ebur128_destroy(&measure.state);
  measure = {};
}

void BusLoudness::feed(Measure& measure, const float* interleaved, std::size_t frames) {
  if (ebur128_add_frames_float(measure.state, interleaved, frames) != EBUR128_SUCCESS) {
    throw Error("libebur128 could not take " + std::to_string(frames) + " frames");
  }
  measure.frames += frames;
}

void BusLoudness::add(const float* interleaved, std::size_t frames) {
  if (frames == 0) return;
  // A NaN or an infinity would stay in the filters' state and the gated sums for the
  // rest of the programme.
  const std::size_t samples = kChannels * frames;
  if (!std::all_of(interleaved, interleaved + samples, [](float x) { return std::isfinite(x); })) {
    clean_.assign(interleaved, interleaved + samples);
    for (float& x : clean_) x = std::isfinite(x) ? x : 0.0f;
    interleaved = clean_.data();
  }
  feed(programme_, interleaved, frames);
  for (unsigned channel = 0; channel < kChannels; ++channel) {
    double peak = 0.0;
    if (ebur128_prev_true_peak(programme_.state, channel, &peak) == EBUR128_SUCCESS) {
      true_peak_ = std::max(true_peak_, peak);
    }
  }
  if (windows_.state != nullptr) {
    if (programme_.frames >= frames_for(kShortTermSeconds, rate_)) {
      release(windows_);
    } else {
      feed(windows_, interleaved, frames);
    }
  }
}

void BusLoudness::restart_programme() {
  Measure next = fresh_measure();
  // Of the two measures the one that has heard more serves the windows meanwhile.
  if (windows_.state == nullptr || programme_.frames > windows_.frames) {
    release(windows_);
    windows_ = programme_;
  } else {
    release(programme_);
  }
  programme_ = next;
  true_peak_ = 0.0;
}

LoudnessReading BusLoudness::reading() {
  LoudnessReading out;
  ebur128_state* windows = (windows_.state != nullptr ? windows_ : programme_).state;
  const std::uint64_t heard = windows_.state != nullptr ? windows_.frames : programme_.frames;
  if (heard >= frames_for(kMomentarySeconds, rate_)) {
    out.momentary_lufs = figure([&](double* v) { return ebur128_loudness_momentary(windows, v); });
  }
  if (heard >= frames_for(kShortTermSeconds, rate_)) {
    out.short_term_lufs = figure([&](double* v) { return ebur128_loudness_shortterm(windows, v); });
  }
  out.integrated_lufs = figure([&](double* v) { return ebur128_loudness_global(programme_.state, v); });
  // The range needs one whole short-term window of programme above the gate.
  if (out.integrated_lufs && programme_.frames >= frames_for(kShortTermSeconds, rate_)) {
    out.range_lu = figure([&](double* v) { return ebur128_loudness_range(programme_.state, v); });
  }
  if (true_peak_ > 0.0) out.true_peak_dbtp = 20.0 * std::log10(true_peak_);
  return out;
}

// ---- LoudnessMeters ----------------------------------------------------------------

LoudnessMeters::LoudnessMeters(std::uint32_t sample_rate, handoff::LoudnessSource source,
                               std::chrono::milliseconds reading_max_age)
    : rate_(sample_rate),
      reading_max_age_(reading_max_age),
      source_(std::move(source)),
      scratch_(kChannels * kChunkFrames) {
  for (config::Bus bus : config::kBuses) buses_[bus].emplace(sample_rate);
}

std::size_t LoudnessMeters::pump(std::uint32_t sample_rate) {
  std::size_t measured = 0;
  std::unique_lock lock(mutex_);
  if (sample_rate != rate_ && sample_rate > 0) {
    logger().info("loudness: JACK runs at {} Hz now; every measure starts again", sample_rate);
    config::PerBus<std::optional<BusLoudness>> fresh;
    for (config::Bus bus : config::kBuses) fresh[bus].emplace(sample_rate);
    buses_ = std::move(fresh);
    rate_ = sample_rate;
    figured_at_.reset();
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
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!figured_at_ || now - *figured_at_ >= reading_max_age_) {
    for (config::Bus bus : config::kBuses) figures_[bus] = buses_[bus]->reading();
    figured_at_ = now;
  }
  config::PerBus<LoudnessReading> out = figures_;
  for (config::Bus bus : config::kBuses) out[bus].dropped = source_.dropped(bus);  // an atomic the callback counts
  return out;
}

void LoudnessMeters::restart_programme(std::optional<config::Bus> bus) {
  std::lock_guard lock(mutex_);
  for (config::Bus each : config::kBuses) {
    if (bus && *bus != each) continue;
    buses_[each]->restart_programme();
    if (figured_at_) figures_[each] = buses_[each]->reading();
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
