// The waveforms of independent sources: values and the corners at which
// the solver places breakpoints.
#include <cmath>
#include <limits>
#include <numbers>

#include "netlist.h"

namespace qsim {

double Waveform::at(double time, Expressions& expressions) const {
  switch (kind) {
    case Kind::Dc:
      return dc;
    case Kind::Sin: {
      const double phase = phaseDegrees * std::numbers::pi / 180.0;
      // Before the delay the output holds the sine's starting value, so it does not jump when the
      // delay ends.
      if (time < delay) return offset + amplitude * std::sin(phase);
      const double t = time - delay;
      // The damping is counted from the end of the delay, so the decay starts at 1.
      return offset + amplitude * std::exp(-damping * t) * std::sin(2.0 * std::numbers::pi * frequency * t + phase);
    }
    case Kind::Pwl: {
      // At or before the first point the first value holds, and past the last point the last value
      // holds.
      if (time <= pwl.front().first) return pwl.front().second;
      for (std::size_t k = 1; k < pwl.size(); ++k) {
        if (time < pwl[k].first) {
          const auto& [t0, v0] = pwl[k - 1];
          const auto& [t1, v1] = pwl[k];
          // With the points (0, 0) and (2, 4), time 1 gives 0 + 4 * 1 / 2 = 2.
          return v0 + (v1 - v0) * (time - t0) / (t1 - t0);
        }
      }
      return pwl.back().second;
    }
    case Kind::Expression:
      return expressions.evaluate(expression, time);
  }
  return 0.0;
}

double Waveform::nextBreakpoint(double after) const {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  switch (kind) {
    case Kind::Sin:
      // The end of the delay is a sine's only corner; once `after` has reached it, infinity means
      // none is left.
      return delay > after ? delay : kNone;
    case Kind::Pwl:
      // The first point strictly later than `after` is returned.
      for (const auto& [t, v] : pwl)
        if (t > after) return t;
      return kNone;
    default:
      return kNone;
  }
}

}  // namespace qsim
