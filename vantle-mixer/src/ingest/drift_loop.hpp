// Keeps a jitter buffer at its target fill against a sender whose clock runs a little
// fast or slow: a proportional-integral loop over the averaged fill that nudges the
// resampling ratio. It finds the clock within seconds, then slows down to minutes,
// so that network jitter barely reaches the ratio and the pitch change stays far
// below anything a listener (or a distortion meter) can tell; its integral is the
// sender's clock offset.
#pragma once

namespace vantle::ingest {

class DriftLoop {
 public:
  struct Tuning {
    // While it finds the sender's clock: quick, so the fill hardly strays...
    double acquire_average_s = 1.0;   // time constant of the fill average
    double acquire_bandwidth = 0.15;  // natural frequency of the loop, rad/s
    // ...then, gliding over (time constant `acquire_s`), it follows only slow changes
    // (a sound card warming up), so smoothly that jitter hardly moves the ratio.
    double acquire_s = 10.0;
    double track_average_s = 4.0;
    double track_bandwidth = 0.03;
    double damping = 1.0;    // critically damped: no overshoot to speak of
    double limit = 2000e-6;  // the most the ratio moves from 1 (and the widest drift followed)
    double integral_error_limit = 0.005;  // s: the most of the fill error the integral takes in
  };

  DriftLoop() : DriftLoop(Tuning{}) {}
  explicit DriftLoop(Tuning tuning);

  // One reading of the fill, as seconds above (positive) or below the target, taken
  // `dt_s` seconds after the previous one.
  void update(double error_s, double dt_s);
  // Forgets the averaged fill (the buffer was refilled or cut back); the drift
  // estimate stays, it is still the sender's clock.
  void restart();

  // Output frames per input frame.
  double ratio() const { return 1.0 + correction_; }
  // The sender's clock against ours, in parts per million (positive: it runs fast).
  double drift_ppm() const { return drift_ * 1e6; }
  // The averaged fill error, seconds.
  double average_error_s() const { return average_; }

 private:
  Tuning tuning_;
  double running_s_ = 0.0;  // time since the loop started
  bool primed_ = false;
  double average_ = 0.0;
  double drift_ = 0.0;       // the integral: how much faster the sender runs
  double correction_ = 0.0;  // ratio - 1
};

}  // namespace vantle::ingest
