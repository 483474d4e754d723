// The waveforms of independent sources: values and the corners at which
// the solver places breakpoints.
#include <cmath>
#include <limits>
#include <numbers>

#include "netlist/netlist.h"

namespace qsim {

namespace {

constexpr double kNone = std::numeric_limits<double>::infinity();

// The PWL's own time at `time`: delayed by TD=, and from the last point on
// folded back into the repeated part. At a period's end the value is the
// end of the period (values are continuous from the left).
double pwlTime(const Waveform& wave, double time) {
  double local = time - wave.pwlDelay;
  const double last = wave.pwl.back().first;
  if (wave.repeatFrom < 0.0 || local <= last) return local;
  const double period = last - wave.repeatFrom;
  const double u = local - last;
  return wave.repeatFrom + (u - period * (std::ceil(u / period) - 1.0));
}

double pulseAt(const Waveform::Pulse& p, double time) {
  if (time <= p.delay) return p.low;
  double u = time - p.delay;
  if (p.period > 0.0) u -= p.period * (std::ceil(u / p.period) - 1.0);  // in (0, period]
  // A rise time of 0 is a jump; u = 0 is the end of the period before.
  if (u <= p.rise) return p.rise > 0.0 ? p.low + (p.high - p.low) * u / p.rise : p.low;
  if (u <= p.rise + p.width) return p.high;
  if (u <= p.rise + p.width + p.fall) return p.high + (p.low - p.high) * (u - p.rise - p.width) / p.fall;
  return p.low;
}

double pulseBreakpoint(const Waveform::Pulse& p, double after) {
  if (after < p.delay) return p.delay;
  const double corners[] = {0.0, p.rise, p.rise + p.width, p.rise + p.width + p.fall};
  const bool periodic = p.period > 0.0;
  const double first = periodic ? std::floor((after - p.delay) / p.period) : 0.0;
  for (double cycle = first; cycle <= first + (periodic ? 1.0 : 0.0); cycle += 1.0) {
    const double start = p.delay + cycle * p.period;
    for (double corner : corners)
      if (start + corner > after) return start + corner;
  }
  return kNone;
}

double pwlBreakpoint(const Waveform& wave, double after) {
  const double local = after - wave.pwlDelay;
  for (const auto& [t, v] : wave.pwl)
    if (t > local) return t + wave.pwlDelay;
  if (wave.repeatFrom < 0.0) return kNone;
  const double last = wave.pwl.back().first;
  const double period = last - wave.repeatFrom;
  const double first = std::floor((local - last) / period) + 1.0;
  for (double cycle = first; cycle <= first + 1.0; cycle += 1.0)
    for (const auto& [t, v] : wave.pwl)
      if (t > wave.repeatFrom && t + cycle * period > local) return t + cycle * period + wave.pwlDelay;
  return kNone;
}

}  // namespace

double Waveform::at(double time, Expressions& expressions) const {
  switch (kind) {
    case Kind::Dc:
      return dc;
    case Kind::Sin: {
      const double phase = phaseDegrees * std::numbers::pi / 180.0;
      if (time < delay) return offset + amplitude * std::sin(phase);
      const double t = time - delay;
      return offset + amplitude * std::exp(-damping * t) * std::sin(2.0 * std::numbers::pi * frequency * t + phase);
    }
    case Kind::Pulse:
      return pulseAt(pulse, time);
    case Kind::Pwl: {
      time = pwlTime(*this, time);
      if (time <= pwl.front().first) return pwl.front().second;
      for (std::size_t k = 1; k < pwl.size(); ++k) {
        if (time < pwl[k].first) {
          const auto& [t0, v0] = pwl[k - 1];
          const auto& [t1, v1] = pwl[k];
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
  switch (kind) {
    case Kind::Sin:
      return delay > after ? delay : kNone;
    case Kind::Pulse:
      return pulseBreakpoint(pulse, after);
    case Kind::Pwl:
      return pwlBreakpoint(*this, after);
    default:
      return kNone;
  }
}

}  // namespace qsim
