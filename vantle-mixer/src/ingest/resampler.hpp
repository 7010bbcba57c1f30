// Converts a sender's audio from its clock to ours at a ratio a hair away from 1 that
// may change from one packet to the next, smoothly (zita-resampler's variable-ratio
// resampler). Broadcast thread only: the work stays off the process callback.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class VResampler;

namespace vantle::ingest {

class Resampler {
 public:
  explicit Resampler(unsigned channels);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Output frames per input frame, within 1 +- 1/16.
  void set_ratio(double ratio);
  // Resamples `frames` interleaved frames; `out` is resized to what came out.
  void process(const float* in, std::size_t frames, std::vector<float>& out);
  // Frames the filter holds back: its delay, in input frames.
  std::size_t delay_frames() const;

 private:
  unsigned channels_;
  std::unique_ptr<VResampler> resampler_;
};

}  // namespace vantle::ingest
