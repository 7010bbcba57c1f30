#include "ingest/resampler.hpp"

#include <zita-resampler/vresampler.h>

#include <algorithm>

#include "util/error.hpp"

namespace vantle::ingest {

namespace {

// Half the filter length: 32 keeps the aliasing and the passband ripple far below
// the 16-bit samples senders send, at a few multiplications per sample.
constexpr unsigned kFilterHalfLength = 32;
// How many input frames a ratio change is smoothed over.
constexpr double kRatioSmoothing = 1000.0;

}  // namespace

Resampler::Resampler(unsigned channels) : channels_(std::max(1u, channels)), resampler_(std::make_unique<VResampler>()) {
  if (resampler_->setup(1.0, channels_, kFilterHalfLength) != 0) {
    throw Error("cannot set up a resampler for " + std::to_string(channels_) + " channels");
  }
  resampler_->set_rrfilt(kRatioSmoothing);
  // Start with the filter full of silence, so the first frames come out at once and
  // the delay stays what delay_frames() says.
  resampler_->inp_count = static_cast<unsigned>(resampler_->inpsize() / 2 - 1);
  resampler_->inp_data = nullptr;
  resampler_->out_count = 1u << 20;
  resampler_->out_data = nullptr;
  resampler_->process();
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::set_ratio(double ratio) { resampler_->set_rratio(std::clamp(ratio, 1.0 / 16.0, 16.0)); }

void Resampler::process(const float* in, std::size_t frames, std::vector<float>& out) {
  // Room for the most a ratio within bounds can make of `frames`, plus the filter's slack.
  const std::size_t room = frames + frames / 8 + 16;
  out.resize(room * channels_);
  resampler_->inp_count = static_cast<unsigned>(frames);
  resampler_->inp_data = const_cast<float*>(in);  // read only; the library's interface is not const
  resampler_->out_count = static_cast<unsigned>(room);
  resampler_->out_data = out.data();
  resampler_->process();
  out.resize((room - resampler_->out_count) * channels_);
}

std::size_t Resampler::delay_frames() const { return static_cast<std::size_t>(resampler_->inpsize() / 2); }

}  // namespace vantle::ingest
