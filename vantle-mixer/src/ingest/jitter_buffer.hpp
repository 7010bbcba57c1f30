// A remote sender's audio on its way from the network to the mix: packets are put
// back in order, a packet that misses its turn is made up (Concealer), the sender's
// clock is followed by resampling at a ratio the DriftLoop steers, and the buffer
// keeps a set fill against network jitter. Broadcast thread only; the audio leaves
// through a FrameOutput (the sender's slot rings), which the process callback reads
// without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ingest/concealer.hpp"
#include "ingest/drift_loop.hpp"
#include "ingest/resampler.hpp"
#include "util/log_limit.hpp"

namespace vantle::ingest {

using Clock = std::chrono::steady_clock;

// What a sender's audio went through, for the status files.
struct ReceiveStats {
  std::uint64_t underruns = 0;         // dry spells of the reader while the sender played
  std::uint64_t overruns = 0;          // times the buffer overfilled and was cut back
  std::uint64_t lost = 0;              // packets that never came (made up instead)
  std::uint64_t late = 0;              // packets that came after their turn, or twice
  std::uint64_t concealed_frames = 0;  // frames made up for lost packets
  std::uint64_t resets = 0;            // times garbage timing reset the buffer
  double fill_ms = 0.0;                // what the buffer holds, averaged
  double drift_ppm = 0.0;              // the sender's clock against ours
};

// Where a sender's audio goes.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  // Frames written and not yet played, or nothing while no one plays them.
  virtual std::optional<std::size_t> queued(Clock::time_point now) = 0;
  // Writes interleaved frames; what does not fit is dropped and counted by the output.
  virtual void write(const float* interleaved, std::size_t frames) = 0;
};

class JitterBuffer {
 public:
  struct Settings {
    std::string name;  // the sender, for log lines
    unsigned channels = 1;
    std::uint32_t sample_rate = 48000;
    std::uint32_t target_ms = 20;
    std::size_t capacity_frames = 0;  // what the output can hold at most
  };

  JitterBuffer(Settings settings, FrameOutput& output);

  // A packet's samples (interleaved, whole frames). False when it came too late to
  // be played (counted in `stats`).
  bool on_packet(std::uint32_t sequence, std::span<const float> samples, Clock::time_point now, ReceiveStats& stats);
  // What happened to the reader since the last pass.
  struct Events {
    std::uint64_t underruns = 0;  // dry spells of the sender's rings
    std::uint32_t xruns = 0;      // the JACK server fell behind (and skipped the time lost)
  };
  // Once per pass of the broadcast thread: makes up packets whose turn has come,
  // refills after dry spells, cuts back after xruns, and steers the fill.
  void service(Clock::time_point now, std::uint32_t period_frames, Events events, ReceiveStats& stats);

  // The fill the buffer keeps (frames at our rate), given the JACK period.
  std::size_t target_frames(std::uint32_t period_frames) const;

 private:
  enum class State { kWaiting, kPlaying, kDraining };

  void start_at(std::int64_t sequence);
  void play(std::span<const float> samples, Clock::time_point now, ReceiveStats& stats);
  void play_ready(Clock::time_point now, ReceiveStats& stats);
  void conceal_one(Clock::time_point now, ReceiveStats& stats);
  void emit(const float* interleaved, std::size_t frames, Clock::time_point now, ReceiveStats& stats);
  void refill(Clock::time_point now);
  std::int64_t extend(std::uint32_t sequence) const;

  Settings settings_;
  FrameOutput& output_;
  Resampler resampler_;
  DriftLoop loop_;
  Concealer concealer_;

  State state_ = State::kWaiting;
  std::optional<std::int64_t> next_;  // the sequence to play next, unwrapped
  std::map<std::int64_t, std::vector<float>> early_;  // packets waiting for a missing one
  std::size_t packet_frames_ = 0;  // the latest packet's length, taken for a lost one's
  std::size_t made_up_run_ = 0;    // frames made up since real audio last played
  int strays_ = 0;                 // packets far off the expected number, in a row
  std::uint32_t period_frames_ = 0;
  std::optional<Clock::time_point> last_service_;

  std::vector<float> scratch_, resampled_, silence_;

  struct Warnings {
    log::LineLimit jump, overrun, dry;
  } warnings_;
};

}  // namespace vantle::ingest
