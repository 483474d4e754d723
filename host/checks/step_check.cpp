#include "checks/step_check.h"

#include <cstdio>

namespace qsim {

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
}

}  // namespace qsim
