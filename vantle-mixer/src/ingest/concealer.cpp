#include "ingest/concealer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantle::ingest {

namespace {

constexpr double kHoldSeconds = 0.010;
constexpr double kFadeSeconds = 0.040;
constexpr double kResumeSeconds = 0.002;
constexpr double kLowestPitchHz = 50.0;
constexpr double kHighestPitchHz = 1500.0;
constexpr double kMatchWindowSeconds = 0.010;

std::size_t frames_of(double seconds, std::uint32_t rate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(seconds * rate));
}

}  // namespace

Concealer::Concealer(unsigned channels, std::uint32_t sample_rate)
    : channels_(std::max(1u, channels)),
      hold_frames_(frames_of(kHoldSeconds, sample_rate)),
      fade_frames_(frames_of(kFadeSeconds, sample_rate)),
      resume_frames_(frames_of(kResumeSeconds, sample_rate)),
      min_period_(frames_of(1.0 / kHighestPitchHz, sample_rate)),
      max_period_(frames_of(1.0 / kLowestPitchHz, sample_rate)) {
  // Enough history to compare the longest period with the one before it.
  history_.assign((2 * max_period_ + frames_of(kMatchWindowSeconds, sample_rate)) * channels_, 0.0f);
}

void Concealer::next_frame(float* frame) {
  float gain = 1.0f;
  if (made_up_ >= hold_frames_) {
    const std::size_t into_fade = made_up_ - hold_frames_;
    gain = into_fade >= fade_frames_ ? 0.0f : 1.0f - static_cast<float>(into_fade) / static_cast<float>(fade_frames_);
  }
  if (period_ == 0 || gain == 0.0f) {
    std::fill(frame, frame + channels_, 0.0f);
  } else {
    const float* from = cycle_.data() + phase_ * channels_;
    for (unsigned c = 0; c < channels_; ++c) frame[c] = from[c] * gain;
    phase_ = phase_ + 1 == period_ ? 0 : phase_ + 1;
  }
  ++made_up_;
}

void Concealer::conceal(std::size_t frames, std::vector<float>& out) {
  if (!concealing_) {
    concealing_ = true;
    made_up_ = 0;
    phase_ = 0;
    period_ = history_frames_ == 0 ? 0 : find_period();
    // The last period heard, which the signal would most likely have repeated.
    cycle_.assign(history_.end() - static_cast<std::ptrdiff_t>(period_ * channels_), history_.end());
  }
  const std::size_t at = out.size();
  out.resize(at + frames * channels_);
  for (std::size_t f = 0; f < frames; ++f) next_frame(out.data() + at + f * channels_);
  // What was played, made up or not, is what the next loss continues.
  remember(out.data() + at, frames);
}

void Concealer::pass(std::span<float> interleaved) {
  const std::size_t frames = interleaved.size() / channels_;
  if (concealing_) {
    // Cross-fade from where the made-up signal would have gone into the real audio.
    std::vector<float> made(channels_);
    const std::size_t n = std::min(frames, resume_frames_);
    for (std::size_t f = 0; f < n; ++f) {
      next_frame(made.data());
      const float w = (static_cast<float>(f) + 0.5f) / static_cast<float>(n);
      for (unsigned c = 0; c < channels_; ++c) {
        float& sample = interleaved[f * channels_ + c];
        sample = sample * w + made[c] * (1.0f - w);
      }
    }
    concealing_ = false;
  }
  remember(interleaved.data(), frames);
}

void Concealer::remember(const float* interleaved, std::size_t frames) {
  // The newest frames, oldest first.
  const std::size_t keep = history_.size();
  const std::size_t incoming = frames * channels_;
  if (incoming >= keep) {
    std::memcpy(history_.data(), interleaved + (incoming - keep), keep * sizeof(float));
  } else {
    std::memmove(history_.data(), history_.data() + incoming, (keep - incoming) * sizeof(float));
    std::memcpy(history_.data() + (keep - incoming), interleaved, incoming * sizeof(float));
  }
  history_frames_ = std::min(keep / channels_, history_frames_ + frames);
}

std::size_t Concealer::find_period() const {
  const std::size_t total = history_.size() / channels_;
  const std::size_t window = total - 2 * max_period_;
  // Channels summed: one pitch for all of them keeps them in step.
  std::vector<double> mono(total);
  for (std::size_t f = 0; f < total; ++f) {
    double sum = 0.0;
    for (unsigned c = 0; c < channels_; ++c) sum += history_[f * channels_ + c];
    mono[f] = sum;
  }
  const std::size_t end = total;
  const std::size_t begin = end - window;
  double energy_now = 0.0;
  for (std::size_t n = begin; n < end; ++n) energy_now += mono[n] * mono[n];
  if (energy_now <= 0.0) return max_period_;

  std::vector<double> score(max_period_ + 1, -1.0);
  double best = -1.0;
  for (std::size_t lag = min_period_; lag <= max_period_; ++lag) {
    double cross = 0.0, energy_then = 0.0;
    for (std::size_t n = begin; n < end; ++n) {
      cross += mono[n] * mono[n - lag];
      energy_then += mono[n - lag] * mono[n - lag];
    }
    score[lag] = energy_then > 0.0 ? cross / std::sqrt(energy_now * energy_then) : -1.0;
    best = std::max(best, score[lag]);
  }
  // A periodic signal matches itself at every multiple of its period: take the
  // shortest lag whose match peaks nearly as high as the best one.
  for (std::size_t lag = min_period_; lag <= max_period_; ++lag) {
    const bool peak = (lag == min_period_ || score[lag] >= score[lag - 1]) &&
                      (lag == max_period_ || score[lag] >= score[lag + 1]);
    if (peak && score[lag] >= best - 0.05 * std::fabs(best)) return lag;
  }
  return max_period_;
}

}  // namespace vantle::ingest
