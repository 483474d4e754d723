#pragma once
// A flow i = g * (x_a - x_b) + i0 from node a to node b whose slope g and
// offset i0 a device sets at every iteration: switches and diodes.
#include <limits>

#include "devices/device.h"

namespace qsim {

class ConductanceBranch {
 public:
  void declare(Structure& s, int a, int b) {
    a_ = a;
    b_ = b;
    entries_[0] = s.entry(a, a);
    entries_[1] = s.entry(a, b);
    entries_[2] = s.entry(b, a);
    entries_[3] = s.entry(b, b);
  }
  double voltage(const double* x) const { return nodeDifference(x, a_, b_); }
  void load(Load& load, double g, double i0) const {
    const double current = g * voltage(load.x) + i0;
    load.add(a_, current);
    load.add(b_, -current);
    load.jacobian(entries_[0], g);
    load.jacobian(entries_[1], -g);
    load.jacobian(entries_[2], -g);
    load.jacobian(entries_[3], g);
  }

 private:
  int a_ = -1, b_ = -1;
  int entries_[4] = {-1, -1, -1, -1};
};

// Where in a step a quantity going from v0 to v1 passes the threshold in
// the given direction, by linear interpolation: a fraction of the step in
// [0, 1], or infinity if it does not.
inline double crossingFraction(double v0, double v1, double threshold, bool rising) {
  const bool crossed = rising ? v1 > threshold : v1 < threshold;
  if (!crossed) return std::numeric_limits<double>::infinity();
  const double span = v1 - v0;
  if (span == 0.0) return 0.0;
  const double fraction = (threshold - v0) / span;
  return fraction < 0.0 ? 0.0 : fraction > 1.0 ? 1.0 : fraction;
}

}  // namespace qsim
