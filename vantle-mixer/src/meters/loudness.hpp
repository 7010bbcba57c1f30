// Broadcast loudness of the three buses (ITU-R BS.1770 / EBU R 128, measured by
// libebur128): momentary, short-term and integrated loudness, loudness range and the
// maximum true peak. The process callback hands each bus over through a loudness ring;
// the "loudness" thread measures off the real-time path, and the control thread reads
// the figures and starts new programmes.
#pragma once

#include <ebur128.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/bus.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/loudness_rings.hpp"
#include "util/lifeline.hpp"

namespace vantle::meters {

// The programme loudness a broadcaster is held to (EBU R 128).
inline constexpr double kTargetLufs = -23.0;

// One bus's figures; absent while nothing can be measured yet (silence below the
// gate, less audio than the window needs).
struct LoudnessReading {
  std::optional<double> momentary_lufs;   // 400 ms window
  std::optional<double> short_term_lufs;  // 3 s window
  std::optional<double> integrated_lufs;  // gated, since start or the last restart
  std::optional<double> range_lu;         // since start or the last restart
  std::optional<double> true_peak_dbtp;   // maximum since start or the last restart
  std::uint64_t dropped = 0;              // frames the real-time handoff could not take
};

// The measurement of one stereo signal. Not thread-safe.
class BusLoudness {
 public:
  // Throws Error when libebur128 cannot measure at `sample_rate`.
  explicit BusLoudness(std::uint32_t sample_rate);
  ~BusLoudness();
  BusLoudness(BusLoudness&&) noexcept;
  BusLoudness& operator=(BusLoudness&&) noexcept;

  // Interleaved stereo frames, in order. Samples that are not finite count as silence.
  void add(const float* interleaved, std::size_t frames);
  // A new programme: integrated loudness, range and the maximum true peak start
  // again. Momentary and short-term loudness go on without a gap.
  void restart_programme();
  LoudnessReading reading();  // `dropped` is left at 0

 private:
  struct Measure {
    ebur128_state* state = nullptr;
    std::uint64_t frames = 0;  // measured so far
  };
  Measure fresh_measure() const;
  static void release(Measure& measure) noexcept;
  void feed(Measure& measure, const float* interleaved, std::size_t frames);

  std::uint32_t rate_;
  // Since start or the last restart: every figure comes from it once it holds 3 s.
  Measure programme_;
  // The measure a restart replaced, kept only until `programme_` fills the short-term
  // window, so that momentary and short-term loudness carry on through a restart.
  Measure windows_;
  double true_peak_ = 0.0;  // linear, since start or the last restart
  std::vector<float> clean_;  // the frames with non-finite samples silenced
};

// The three buses of a `Mixer`: fed by the loudness thread from the rings, read and
// restarted by the control thread. Thread-safe.
class LoudnessMeters {
 public:
  // Reading the figures sums the 400 ms and 3 s windows over again (some 0.2 ms a
  // bus), so they are computed at most this often however many ask: a flood of
  // requests costs the control thread nothing more.
  static constexpr std::chrono::milliseconds kReadingMaxAge{100};

  // Throws Error (see BusLoudness).
  LoudnessMeters(std::uint32_t sample_rate, handoff::LoudnessSource source,
                 std::chrono::milliseconds reading_max_age = kReadingMaxAge);

  // Loudness thread: measures everything the rings hold, at the rate JACK runs now
  // (a new rate starts every measure anew). Returns the frames measured.
  std::size_t pump(std::uint32_t sample_rate);

  // The figures, at most `reading_max_age` old; the drop counts as they are now.
  config::PerBus<LoudnessReading> readings();
  // A new programme on `bus`, or on every bus; the next reading shows it.
  void restart_programme(std::optional<config::Bus> bus);

 private:
  std::mutex mutex_;  // guards everything up to source_
  std::uint32_t rate_;
  config::PerBus<std::optional<BusLoudness>> buses_;  // never empty
  const std::chrono::milliseconds reading_max_age_;
  config::PerBus<LoudnessReading> figures_;
  std::optional<std::chrono::steady_clock::time_point> figured_at_;  // none: to be computed
  // Pops on the loudness thread only; its drop counts are atomics anyone reads.
  handoff::LoudnessSource source_;
  std::vector<float> scratch_;
};

// Starts the "loudness" thread, which measures every 20 ms while `lifeline` is alive.
// Throws Error with the context "spawn loudness meter".
void start_loudness_meter(std::shared_ptr<LoudnessMeters> meters, std::shared_ptr<const handoff::EngineStats> stats,
                          Lifeline lifeline);

}  // namespace vantle::meters
