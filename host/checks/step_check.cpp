#include "checks/step_check.h"

#include <cmath>
#include <cstdio>

namespace qsim {

namespace {

// The breakpoints that periodic sources may force on a run, before it is
// refused: far more than a run of hours lands on, far fewer than a period
// below the resolution of the time gives. (A run that is merely long,
// TSTOP over TMAX, is the user's to choose and to interrupt.)
constexpr double kMaxSteps = 1e8;

// The corners a periodic PULSE or a repeated PWL puts between its start and
// `stop`, each a breakpoint the solver lands on; 0 for other waveforms.
double repeatedCorners(const Waveform& wave, double stop) {
  if (wave.kind == Waveform::Kind::Pulse && wave.pulse.period > 0.0) {
    const auto& p = wave.pulse;
    const double corners = 1.0 + (p.rise > 0.0) + (p.width > 0.0) + (p.fall > 0.0);
    return stop > p.delay ? corners * (stop - p.delay) / p.period : 0.0;
  }
  if (wave.kind == Waveform::Kind::Pwl && wave.repeatFrom >= 0.0) {
    const double last = wave.pwl.back().first;
    double corners = 0.0;
    for (const auto& point : wave.pwl) corners += point.first > wave.repeatFrom;
    const double start = wave.pwlDelay + last;
    return stop > start ? corners * (stop - start) / (last - wave.repeatFrom) : 0.0;
  }
  return 0.0;
}

}  // namespace

// TMAX and hmin against each other and against the resolution of the time.
void checkSteps(const Netlist& netlist, std::vector<NetlistError>& errors) {
  const Transient& tran = *netlist.transient;
  const Options& options = netlist.options;
  const double floor = smallestUsableStep(tran.stop);
  const StepLimits limits = stepLimits(tran, options);
  char text[400];
  if (limits.maxStep < floor) {
    std::snprintf(text, sizeof text,
                  "the largest step, %.3g s, is below the resolution of the time at TSTOP = %.3g s: a step there "
                  "must be at least %.3g s to move the time by more than its last digits",
                  limits.maxStep, tran.stop, floor);
    errors.emplace_back(tran.where, text);
  } else if (options.hmin > 0.0 && options.hmin < floor) {
    std::snprintf(text, sizeof text,
                  "hmin = %.3g s is below the resolution of the time at TSTOP = %.3g s: a step there must be at "
                  "least %.3g s to move the time by more than its last digits",
                  options.hmin, tran.stop, floor);
    errors.emplace_back(options.hminWhere, text);
  } else if (options.hmin > limits.maxStep) {
    std::snprintf(text, sizeof text, "hmin = %.3g s is larger than the largest step of the run, %.3g s%s",
                  options.hmin, limits.maxStep, tran.maxStep > 0.0 ? " (TMAX)" : " (TSTEP or the span / 50)");
    errors.emplace_back(options.hminWhere, text);
  }
  if (!errors.empty()) return;
  for (const auto& element : netlist.elements) {
    const double corners = repeatedCorners(element.waveform, tran.stop);
    if (!(corners <= kMaxSteps)) {
      std::snprintf(text, sizeof text,
                    "%s repeats %.3g corners up to TSTOP, each a step of the run, more than %.0e: its period is too "
                    "short for the run",
                    element.name.c_str(), corners, kMaxSteps);
      errors.emplace_back(element.where, text);
    }
  }
}

}  // namespace qsim
