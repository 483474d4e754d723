#pragma once
// Transient analysis: modified nodal analysis over the circuit's unknowns,
// Newton-Raphson at every time point on a sparse LU (pivots from KLU), and
// implicit integration (backward Euler at the start and after a
// discontinuity or a failed step, then trapezoidal or second-order Gear)
// with truncation-error step control.
#include <functional>
#include <string>
#include <vector>

#include "circuit/circuit.h"

namespace qsim {

struct RunStatistics {
  long accepted = 0;
  long rejectedTruncation = 0;
  long rejectedNewton = 0;
  long rejectedPlugin = 0;  // the plug-in asked for a smaller step
  long rejectedEvent = 0;   // cut to land just after a switch's or diode's change
  long events = 0;          // changes of discrete states at accepted points
  long heldChanges = 0;     // instants at which held outputs (clocks, modulators) changed
  long acceptedAtHmin = 0;
  long recoveries = 0;  // time points solved by gmin stepping after Newton failed at hmin
  long newtonIterations = 0;
  long evaluateCalls = 0;
  long factorizations = 0;  // numeric factorisations (fresh or refactored)
  long factorizationsKept = 0;  // refactorisations skipped: the matrix was, bit for bit, the one factored
  long earlierFactors = 0;      // time points whose first iterations ran on the factors of an earlier step
  long solves = 0;
  double hmin = 0.0;
  double maxStep = 0.0;
  double finalTime = 0.0;
  double wallSeconds = 0.0;
  std::string failure;  // empty when the run reached TSTOP or was stopped
  bool stopped = false;  // RunControl::keepGoing ended the run before TSTOP
};

struct RunControl {
  bool progress = false;  // a progress bar on stdout
  // Called at time 0 and after every accepted step at or after TSTART,
  // with the values of Circuit::signals.
  std::function<void(double time, const std::vector<double>& values)> sink;
  // Asked after every accepted step (and its sink call); false ends the run
  // there, with what was simulated so far kept.
  std::function<bool()> keepGoing;
};

RunStatistics runTransient(Circuit& circuit, const RunControl& control);

// Processor seconds of the work no host can avoid, each timed alone on the
// circuit's own matrix and instances: a numeric refactorisation with its
// solve, a solve with the factors kept, one Evaluate of one instance.
struct StepFloor {
  double refactorAndSolve = 0.0;
  double solve = 0.0;
  double evaluate = 0.0;
};
StepFloor measureStepFloor(Circuit& circuit, int repetitions);

}  // namespace qsim
