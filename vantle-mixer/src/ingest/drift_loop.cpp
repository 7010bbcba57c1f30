#include "ingest/drift_loop.hpp"

#include <algorithm>
#include <cmath>

namespace vantle::ingest {

DriftLoop::DriftLoop(Tuning tuning) : tuning_(tuning) {}

void DriftLoop::update(double error_s, double dt_s) {
  if (!std::isfinite(error_s) || !(dt_s > 0.0)) return;
  dt_s = std::min(dt_s, 1.0);  // a stalled thread must not swing the loop
  running_s_ += dt_s;
  // From acquiring to tracking by a glide, not a switch: a jump in the gain would
  // be a jump in the ratio, which a listener does not hear but a measurement does.
  const double acquiring = std::exp(-running_s_ / tuning_.acquire_s);
  const double average_s = tuning_.track_average_s + (tuning_.acquire_average_s - tuning_.track_average_s) * acquiring;
  const double bandwidth = tuning_.track_bandwidth + (tuning_.acquire_bandwidth - tuning_.track_bandwidth) * acquiring;
  if (!primed_) {
    average_ = error_s;
    primed_ = true;
  } else {
    average_ += (error_s - average_) * (1.0 - std::exp(-dt_s / average_s));
  }
  // The fill grows at (drift + correction): the integral settles where it cancels
  // the drift, the proportional term damps the approach.
  const double kp = 2.0 * tuning_.damping * bandwidth;
  const double ki = bandwidth * bandwidth;
  // Once the loop has found the clock it keeps the fill within a few ms; a larger
  // error is an event (a burst from the sender, a stall) rather than a clock, and the
  // integral must not learn it as one, or it takes minutes to unlearn.
  const double clock_error = std::clamp(average_, -tuning_.integral_error_limit, tuning_.integral_error_limit);
  drift_ = std::clamp(drift_ + ki * clock_error * dt_s, -tuning_.limit, tuning_.limit);
  correction_ = std::clamp(-(kp * average_ + drift_), -tuning_.limit, tuning_.limit);
}

void DriftLoop::restart() {
  primed_ = false;
  average_ = 0.0;
  correction_ = std::clamp(-drift_, -tuning_.limit, tuning_.limit);
}

}  // namespace vantle::ingest
