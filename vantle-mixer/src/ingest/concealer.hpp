// Stands in for lost sender audio: the last pitch period of what was heard is
// repeated and faded out, and when real audio comes back it is faded in over the
// made-up signal, so a lost packet is a brief blur rather than a click or a hole.
// Works on interleaved frames in the sender's own time; broadcast thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantle::ingest {

class Concealer {
 public:
  Concealer(unsigned channels, std::uint32_t sample_rate);

  // Real audio on its way out, changed in place where it ends a made-up stretch
  // (faded in over it) and remembered for the next loss.
  void pass(std::span<float> interleaved);
  // Appends `frames` made-up frames to `out`.
  void conceal(std::size_t frames, std::vector<float>& out);

  // The lag (in frames) the last made-up stretch repeated; 0 before any.
  std::size_t repeat_period() const { return period_; }

 private:
  // The lag at which what was heard last best matches itself, in frames.
  std::size_t find_period() const;
  // The next made-up frame into `frame`, advancing the repetition and the fade.
  void next_frame(float* frame);
  // Keeps the newest frames played for finding the next period.
  void remember(const float* interleaved, std::size_t frames);

  unsigned channels_;
  std::size_t hold_frames_;    // full level before the fade starts
  std::size_t fade_frames_;    // then down to silence over this long
  std::size_t resume_frames_;  // fade-in of real audio after a made-up stretch
  std::size_t min_period_, max_period_;

  std::vector<float> history_;  // the last frames played, oldest first
  std::size_t history_frames_ = 0;

  bool concealing_ = false;
  std::vector<float> cycle_;  // the repeated stretch
  std::size_t period_ = 0;
  std::size_t phase_ = 0;     // next frame of cycle_
  std::size_t made_up_ = 0;   // frames made up in this stretch
};

}  // namespace vantle::ingest
