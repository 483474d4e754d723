#pragma once
// A small transient solver for tests: backward Euler with Newton iterations
// on the component's own 33 rows, as a host would run it, plus whatever
// external equations a test adds (sources that hold pins, loads, extra
// unknowns). Each Newton iteration writes x and xdot = c * (x - xOld) into
// the host, runs one Evaluate and solves the dense system formed from the
// residual and the assembled Jacobian (residual.h). A step the component
// rejects through out[0] = 1 is repeated with the size it asks for in
// out[1] (never below minStepSize); an accepted step ends with AcceptStep.
#include <functional>
#include <vector>

#include "residual.h"
#include "test_host.h"

namespace quorvel::testing {

// Dense square system J * dx = -F of the component's unknowns followed by the
// rig's extra unknowns. Jacobian row-major.
struct DenseSystem {
  explicit DenseSystem(int n) : size(n), jacobian(static_cast<std::size_t>(n) * n, 0.0), residual(n, 0.0) {}
  double& at(int row, int column) { return jacobian[static_cast<std::size_t>(row) * size + column]; }
  int size;
  std::vector<double> jacobian;
  std::vector<double> residual;
};

// Solves a * d = b in place of b: rows scaled to unit maximum, then LU with
// partial pivoting (the stiff 1e16 couplings sit beside unit entries). False
// when a pivot vanishes.
bool solveDense(std::vector<double> a, std::vector<double>& b);

// What external equations see at one Newton iteration.
struct RigContext {
  double time;              // time of the step being solved [s]
  double stepSize;          // its size [s]
  double derivativeFactor;  // 1 / stepSize (backward Euler)
  const std::vector<double>& x;     // all unknowns, component's first
  const std::vector<double>& xOld;  // the same at the last accepted step
};

// Adds residual terms and their derivatives to the system.
using ExternalEquations = std::function<void(const RigContext&, DenseSystem&)>;

class TransientRig {
 public:
  // The host must have run Setup and Initialize; the rig starts from the
  // vector x that Initialize left, at `startTime`.
  explicit TransientRig(TestHost& host, double startTime = 0.0);

  // A new unknown behind the component's ones; returns its index.
  int addUnknown(double initial = 0.0);
  void addEquations(ExternalEquations equations);

  // Ideal source that holds x[node] at value(t): a new unknown carries the
  // flow the source delivers out of the component's pin row (returned).
  int holdNode(int node, std::function<double(double)> value);
  // Holds x[node] at a constant.
  int holdNode(int node, double value) {
    return holdNode(node, [value](double) { return value; });
  }
  // A conductance g from the node to the reference (a load or a leak).
  void addConductance(int node, double g);
  // A flow source driving flow(t) into the node: a current into an
  // electrical pin, a torque into a rotational pin.
  void injectFlow(int node, std::function<double(double)> flow);

  // Settings of the run.
  double minStepSize = 1e-9;  // in[5]; a step is never made smaller
  int maxIterations = 40;
  long maxSteps = 200000;  // run() gives up beyond this many accepted steps
  double absoluteTolerance = 1e-9;  // on each Newton update
  double relativeTolerance = 1e-9;

  // One accepted step of at most h (shortened on request of the component or
  // on Newton failure); false when no step down to minStepSize converged.
  bool step(double h);
  // Steps until endTime with nominal size h, growing back by doubling after
  // shortened steps; onAccepted runs after every AcceptStep.
  bool run(double endTime, double h, const std::function<void(const TransientRig&)>& onAccepted = {});

  double time() const { return time_; }
  const std::vector<double>& x() const { return x_; }
  double lastStepSize() const { return lastStepSize_; }
  int rejectedSteps() const { return rejectedSteps_; }  // requests through out[0], all steps so far
  int lastIterations() const { return lastIterations_; }
  TestHost& host() const { return host_; }

 private:
  bool solveStep(double h, bool& rejected, double& requested);

  TestHost& host_;
  std::vector<ExternalEquations> equations_;
  std::vector<double> x_;
  double time_;
  double lastStepSize_ = 0.0;
  int rejectedSteps_ = 0;
  int lastIterations_ = 0;
};

}  // namespace quorvel::testing
