#pragma once
// The ticks of a sample clock, OFFSET + k PERIOD for k = 0, 1, ... (s),
// each computed from k alone so that no rounding accumulates over a run.
#include <cmath>
#include <limits>

#include "netlist/netlist.h"

namespace qsim {

class ClockTicks {
 public:
  explicit ClockTicks(const Model& clock) : period_(clock.get("PERIOD", 0.0)), offset_(clock.get("OFFSET", 0.0)) {}

  double time(long k) const { return offset_ + static_cast<double>(k) * period_; }
  // The first tick after `after`.
  double next(double after) const {
    long k = after < offset_ ? 0 : static_cast<long>(std::floor((after - offset_) / period_));
    while (time(k) <= after) ++k;
    return time(k);
  }
  // True once for each tick: when t is a tick (the solver lands on ticks
  // exactly) that has not been taken before.
  bool take(double t) {
    const long k = std::lround((t - offset_) / period_);
    if (k < 0 || k <= last_ || std::fabs(t - time(k)) > 1e-9 * period_) return false;
    last_ = k;
    return true;
  }
  double period() const { return period_; }

 private:
  double period_;
  double offset_;
  long last_ = -1;
};

}  // namespace qsim
