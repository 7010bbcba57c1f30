// How clean a recorded test tone is: where it broke off (runs of digital silence, and
// clicks where the wave jumps instead of following its own curve), and its THD+N
// window by window from a fitted sine. For the end-to-end tests and the load tools
// that play a tone through the mixer and record what comes out.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vantle::test {

struct Dropout {
  enum class Kind { silence, discontinuity };
  Kind kind = Kind::silence;
  std::size_t position = 0;  // first sample concerned
  std::size_t length = 0;    // samples (a click is the few samples that break the curve)
};

struct DropoutOptions {
  // A run of samples all below this (absolute) is digital silence...
  float silence_level = 1e-4f;
  // ...and counts once it is at least this long; a tone crosses zero in a sample or two.
  std::size_t min_silence = 8;
  // A sample further than this (as a share of the tone's peak) from where the two
  // before it say a sine of the tone's frequency goes next is a click. A clean tone,
  // its frequency off by a few per cent, stays 20 times below; 0.05 catches a phase
  // jump of 3 degrees.
  double step_limit = 0.05;
};

// The dropouts inside the signal, in order of position: silence before the tone
// starts or after it ends is not one. `tone_hz` may be a few per cent off. A click
// at the edge of a silent run is part of that run.
std::vector<Dropout> find_dropouts(std::span<const float> samples, double sample_rate, double tone_hz,
                                   const DropoutOptions& options = {});

struct SineFit {
  double frequency_hz = 0;
  double amplitude = 0;  // peak
  double phase = 0;      // radians, at the first sample
  double offset = 0;
  double residual_rms = 0;  // what the sine leaves unexplained
  double thd_n_db = 0;      // 20 log10(residual RMS / tone RMS)
};

// The sine, with frequency, that fits `samples` best in the least-squares sense,
// starting from `tone_hz` (which may be a few per cent off) refined by the signal's
// zero crossings. nullopt for fewer than 16 samples or a signal with no tone in it.
std::optional<SineFit> fit_sine(std::span<const float> samples, double sample_rate, double tone_hz);

struct ToneWindow {
  std::size_t start = 0;  // first sample
  SineFit fit;
  bool clean = true;  // within the tone, and no dropout in it
};

struct ToneReport {
  std::vector<Dropout> dropouts;
  std::vector<ToneWindow> windows;  // every whole window the fit succeeded on
  std::size_t clean_windows = 0;
  // Over the clean windows only; absent when there is none.
  std::optional<double> median_thd_n_db, worst_thd_n_db;
};

// The dropouts, then THD+N over consecutive windows of `window` samples.
ToneReport analyse_tone(std::span<const float> samples, double sample_rate, double tone_hz,
                        std::size_t window = 4096, const DropoutOptions& options = {});

}  // namespace vantle::test
