// A JACK client inside the test process: it plays constant levels or sines into
// ports of the system under test and measures what comes back on others.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/jack_server.hpp"

namespace vantle::test {

class JackProbe {
 public:
  // Registers `sources` (outputs we play into) and `captures` (inputs we measure) on
  // `server`, and activates. Throws std::runtime_error.
  JackProbe(const JackServer& server, const std::vector<std::string>& sources, const std::vector<std::string>& captures);
  ~JackProbe();

  // Constant value on a source port (ends a sine).
  void set_level(std::size_t source, float value) {
    tone_hz_[source].store(0.0);
    levels_[source].store(value);
  }
  // A sine of `amplitude` (peak) and `hz` on a source port; its phase runs on through
  // a change of amplitude, so only the level steps.
  void set_tone(std::size_t source, float amplitude, double hz) {
    levels_[source].store(amplitude);
    tone_hz_[source].store(hz);
  }
  // The largest absolute sample and the last sample of the latest cycle on a capture.
  float peak(std::size_t capture) const { return peaks_[capture].load(); }
  float last(std::size_t capture) const { return lasts_[capture].load(); }
  // The largest absolute sample on a capture since the previous call (or the start).
  float take_max(std::size_t capture) { return maxima_[capture].exchange(0.0f); }

  // Connects two full port names, retrying for up to 5 s until both exist and are active.
  void connect(const std::string& from, const std::string& to);
  std::string source_name(std::size_t source) const;
  std::string capture_name(std::size_t capture) const;

  // The server's clock in frames.
  jack_nframes_t frame_time() const { return jack_frame_time(client_); }

  // Waits for `cycles` more process cycles.
  void wait_cycles(int cycles);

 private:
  static int on_process(jack_nframes_t frames, void* self);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> sources_, captures_;
  std::unique_ptr<std::atomic<float>[]> levels_, peaks_, lasts_, maxima_;
  std::unique_ptr<std::atomic<double>[]> tone_hz_;
  std::vector<double> phases_;  // process thread only
  double rate_ = 48000.0;
  std::atomic<long> cycles_{0};
};

}  // namespace vantle::test
