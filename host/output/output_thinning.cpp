#include "output/output_thinning.h"

#include "process/stop_signal.h"

namespace qsim {

void OutputThinning::operator()(double time, const std::vector<double>& values) {
  if (stopped_) return;
  const bool first = seen_++ == 0;
  if (first) gridStart_ = time;
  if (step_ > 0.0 && first) {
    next_(time, values);
    nextGridIndex_ = 1;
    lastWritten_ = true;
  } else if (step_ > 0.0) {
    // Grid points in (lastTime_, time], linear between the two accepted
    // points; a grid point within 1e-9 steps of `time` is `time` itself.
    lastWritten_ = false;
    const double tolerance = 1e-9 * step_;
    for (;;) {
      // A grid far finer than the steps writes many rows per step: a stop
      // signal ends the rows at the last grid point written, and finish()
      // adds no later point after it.
      if (stopRequested()) {
        lastWritten_ = true;
        stopped_ = true;
        return;
      }
      const double t = gridStart_ + static_cast<double>(nextGridIndex_) * step_;
      if (t > time + tolerance) break;
      if (t >= time - tolerance) {
        next_(time, values);
        lastWritten_ = true;
      } else {
        const double weight = (t - lastTime_) / (time - lastTime_);
        interpolated_.resize(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) interpolated_[k] = last_[k] + weight * (values[k] - last_[k]);
        next_(t, interpolated_);
      }
      ++nextGridIndex_;
    }
  } else {
    lastWritten_ = (seen_ - 1) % every_ == 0;
    if (lastWritten_) next_(time, values);
  }
  lastTime_ = time;
  // finish() needs the last point only when it was not written; the grid
  // needs it always, to interpolate.
  if (!lastWritten_ || step_ > 0.0) last_ = values;
}

void OutputThinning::finish() {
  if (seen_ > 0 && !lastWritten_) next_(lastTime_, last_);
  lastWritten_ = true;
}

}  // namespace qsim
