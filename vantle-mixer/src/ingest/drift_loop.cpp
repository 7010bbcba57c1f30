#include "ingest/drift_loop.hpp"

#include <algorithm>
#include <cmath>

namespace vantle::ingest {

DriftLoop::DriftLoop(Tuning tuning)
    : tuning_(tuning), kp_(2.0 * tuning.damping * tuning.bandwidth), ki_(tuning.bandwidth * tuning.bandwidth) {}

void DriftLoop::update(double error_s, double dt_s) {
  if (!std::isfinite(error_s) || !(dt_s > 0.0)) return;
  dt_s = std::min(dt_s, 1.0);  // a stalled thread must not swing the loop
  if (!primed_) {
    average_ = error_s;
    primed_ = true;
  } else {
    average_ += (error_s - average_) * (1.0 - std::exp(-dt_s / tuning_.average_s));
  }
  // The fill grows at (drift + correction): the integral settles where it cancels
  // the drift, the proportional term damps the approach.
  drift_ = std::clamp(drift_ + ki_ * average_ * dt_s, -tuning_.limit, tuning_.limit);
  correction_ = std::clamp(-(kp_ * average_ + drift_), -tuning_.limit, tuning_.limit);
}

void DriftLoop::restart() {
  primed_ = false;
  average_ = 0.0;
  correction_ = std::clamp(-drift_, -tuning_.limit, tuning_.limit);
}

}  // namespace vantle::ingest
