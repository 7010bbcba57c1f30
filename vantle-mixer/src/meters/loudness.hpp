// Broadcast loudness of the three buses (ITU-R BS.1770 / EBU R 128, measured by
// libebur128): momentary, short-term and integrated loudness, loudness range and the
// maximum true peak. The process callback hands each bus over through a loudness ring;
// the "loudness" thread measures off the real-time path, and the control thread reads
// the figures and starts new programmes.
#pragma once

#include <ebur128.h>

#include <array>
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
//
// libebur128 measures the programme (gated integrated loudness, range, true peak).
// Momentary and short-term loudness come from the K-weighted energy of each 100 ms of
// audio, taken from libebur128 as each one completes: the 400 ms and 3 s windows are
// the means of the last 4 and 30 of them. That keeps a reading to a few microseconds
// (summing the 3 s window anew for every request would take a fifth of a millisecond
// per bus), and lets those windows run on through a new programme.
class BusLoudness {
 public:
  // Throws Error when libebur128 cannot measure at `sample_rate`.
  explicit BusLoudness(std::uint32_t sample_rate);
  ~BusLoudness();
  BusLoudness(const BusLoudness&) = delete;
  BusLoudness& operator=(const BusLoudness&) = delete;

  // Interleaved stereo frames, in order. Samples that are not finite count as silence.
  void add(const float* interleaved, std::size_t frames);
  // A new programme: integrated loudness, range and the maximum true peak start
  // again. The programme's measure is replaced where the 100 ms under way ends (so the
  // new one may miss up to 100 ms of its start); meanwhile it shows nothing yet.
  // Momentary and short-term loudness go on without a gap. Throws Error.
  void restart_programme();
  LoudnessReading reading() const;  // `dropped` is left at 0

 private:
  static constexpr std::size_t kShortTermBlocks = 30;  // of 100 ms
  static constexpr std::size_t kMomentaryBlocks = 4;

  ebur128_state* fresh_state() const;
  // Feeds frames that do not cross the end of the 100 ms under way.
  void feed(const float* interleaved, std::size_t frames);
  // The mean energy of the last `blocks` blocks, as loudness; none before that many.
  std::optional<double> window(std::size_t blocks) const;

  std::uint32_t rate_;
  std::size_t block_frames_;        // 100 ms
  ebur128_state* programme_;        // since start or the last restart
  ebur128_state* next_ = nullptr;   // the programme that starts at the next block end
  std::uint64_t programme_frames_ = 0;
  std::size_t block_filled_ = 0;    // frames of the 100 ms under way
  std::array<double, kShortTermBlocks> energies_{};  // K-weighted, the last blocks
  std::size_t blocks_ = 0;          // blocks measured so far
  double true_peak_ = 0.0;          // linear, since start or the last restart
  std::vector<float> clean_;        // the frames with non-finite samples silenced
};

// The three buses of a `Mixer`: fed by the loudness thread from the rings, read and
// restarted by the control thread. Thread-safe.
class LoudnessMeters {
 public:
  // Throws Error (see BusLoudness).
  LoudnessMeters(std::uint32_t sample_rate, handoff::LoudnessSource source);

  // Loudness thread: measures everything the rings hold, at the rate JACK runs now
  // (a new rate starts every measure anew). Returns the frames measured.
  std::size_t pump(std::uint32_t sample_rate);

  config::PerBus<LoudnessReading> readings();
  // A new programme on `bus`, or on every bus. Throws Error.
  void restart_programme(std::optional<config::Bus> bus);

 private:
  std::mutex mutex_;  // guards rate_ and buses_
  std::uint32_t rate_;
  config::PerBus<std::unique_ptr<BusLoudness>> buses_;  // never empty
  // Pops on the loudness thread only; its drop counts are atomics anyone reads.
  handoff::LoudnessSource source_;
  std::vector<float> scratch_;
};

// Starts the "loudness" thread, which measures every 20 ms while `lifeline` is alive.
// Throws Error with the context "spawn loudness meter".
void start_loudness_meter(std::shared_ptr<LoudnessMeters> meters, std::shared_ptr<const handoff::EngineStats> stats,
                          Lifeline lifeline);

}  // namespace vantle::meters
