/*
 * Carries out the backward-Euler rig declared in transient.h and its dense solver. External
 * equations are lambdas that add residual terms and Jacobian entries for the rig's extra unknowns
 * and the component's pin rows. solveStep runs Newton iterations against the host. step retries
 * with smaller sizes, and run advances in time with growing steps.
 */
#include "transient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvel::testing {

// a is taken by value so the caller's matrix is left unchanged, and n comes from b, so a must hold
// n * n entries.
bool solveDense(std::vector<double> a, std::vector<double>& b) {
  const int n = static_cast<int>(b.size());
  auto at = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * n + c]; };
  for (int r = 0; r < n; ++r) {
    double scale = 0.0;
    for (int c = 0; c < n; ++c) scale = std::max(scale, std::fabs(at(r, c)));
    // A row of zeros makes the system singular, so it is refused before the division.
    if (scale == 0.0) return false;
    for (int c = 0; c < n; ++c) at(r, c) /= scale;
    b[r] /= scale;
  }
  for (int k = 0; k < n; ++k) {
    // The pivot is the largest magnitude left in column k.
    int pivot = k;
    for (int r = k + 1; r < n; ++r)
      if (std::fabs(at(r, k)) > std::fabs(at(pivot, k))) pivot = r;
    if (at(pivot, k) == 0.0) return false;
    if (pivot != k) {
      for (int c = 0; c < n; ++c) std::swap(at(k, c), at(pivot, c));
      std::swap(b[k], b[pivot]);
    }
    for (int r = k + 1; r < n; ++r) {
      const double f = at(r, k) / at(k, k);
      if (f == 0.0) continue;
      for (int c = k; c < n; ++c) at(r, c) -= f * at(k, c);
      b[r] -= f * b[k];
    }
  }
  // Back substitution overwrites b with the solution, last row first.
  for (int k = n - 1; k >= 0; --k) {
    double s = b[k];
    for (int c = k + 1; c < n; ++c) s -= at(k, c) * b[c];
    b[k] = s / at(k, k);
  }
  return true;
}

// Only the component's first kVariableCount unknowns come from the host; extra unknowns are
// appended later.
TransientRig::TransientRig(TestHost& host, double startTime) : host_(host), x_(kVariableCount), time_(startTime) {
  for (int i = 0; i < kVariableCount; ++i) x_[i] = host.x(i);
}

int TransientRig::addUnknown(double initial) {
  x_.push_back(initial);
  return static_cast<int>(x_.size()) - 1;
}

void TransientRig::addEquations(ExternalEquations equations) { equations_.push_back(std::move(equations)); }

int TransientRig::holdNode(int node, std::function<double(double)> value) {
  // The new unknown is the flow the source delivers into the node, that is
  // into the component's pin: it enters the pin row with -1.
  const int flow = addUnknown();
  // The flow row's residual x[node] - value(t) has derivative 1 with respect to the node, which
  // makes the node follow the source.
  addEquations([node, flow, value = std::move(value)](const RigContext& ctx, DenseSystem& s) {
    s.residual[node] -= ctx.x[flow];
    s.at(node, flow) -= 1.0;
    s.residual[flow] += ctx.x[node] - value(ctx.time);
    s.at(flow, node) += 1.0;
  });
  return flow;
}

void TransientRig::addConductance(int node, double g) {
  addEquations([node, g](const RigContext& ctx, DenseSystem& s) {
    s.residual[node] += g * ctx.x[node];
    s.at(node, node) += g;
  });
}

void TransientRig::injectFlow(int node, std::function<double(double)> flow) {
  // The flow depends only on time, so nothing is added to the Jacobian.
  addEquations([node, flow = std::move(flow)](const RigContext& ctx, DenseSystem& s) {
    s.residual[node] -= flow(ctx.time);
  });
}

bool TransientRig::solveStep(double h, bool& rejected, double& requested) {
  const double t = time_ + h;
  const double c = 1.0 / h;
  // The work happens on a copy, so a failed or rejected step leaves x_ as it was.
  const std::vector<double> xOld = x_;
  std::vector<double> x = x_;
  const int n = static_cast<int>(x.size());
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    // Only the component's variables go to the host; the rig's extra unknowns stay local.
    for (int i = 0; i < kVariableCount; ++i) {
      host_.setX(i, x[i]);
      host_.setXdot(i, c * (x[i] - xOld[i]));
    }
    double out[2] = {0.0, 0.0};
    const EvaluateInputs inputs{t, h, c, static_cast<double>(iteration), minStepSize};
    // A failing status returns false without setting rejected, so step halves the size.
    if (host_.evaluate(inputs, out) != StatusOk) return false;
    if (out[0] == 1.0) {
      rejected = true;
      requested = out[1];
      return false;
    }

    DenseSystem system(n);
    const Vector residual = hostResidual(host_, c);
    const Matrix jacobian = assembledJacobian(host_);
    for (int r = 0; r < kVariableCount; ++r) {
      system.residual[r] = residual[r];
      for (int col = 0; col < kVariableCount; ++col) system.at(r, col) = jacobian[r][col];
    }
    const RigContext context{t, h, c, x, xOld};
    for (const ExternalEquations& equations : equations_) equations(context, system);

    // Solves J * dx = -F.
    std::vector<double> dx(system.residual);
    for (double& v : dx) v = -v;
    if (!solveDense(system.jacobian, dx)) return false;
    bool small = true;
    for (int i = 0; i < n; ++i) {
      x[i] += dx[i];
      if (!std::isfinite(x[i])) return false;
      // With x = 1000 the limit is 1e-9 + 1e-6, so an update of 1e-6 counts as small.
      if (std::fabs(dx[i]) > absoluteTolerance + relativeTolerance * std::fabs(x[i])) small = false;
    }
    // At least two Evaluates: the states the component decides at the
    // solved point must have been seen by the solver.
    if (small && iteration > 0) {
      x_ = x;
      lastIterations_ = iteration + 1;
      return true;
    }
  }
  return false;
}

// A step the component rejects is retried at its requested size. A Newton failure halves the size
// instead, down to minStepSize.
bool TransientRig::step(double h) {
  double size = h;
  for (;;) {
    bool rejected = false;
    double requested = 0.0;
    if (solveStep(size, rejected, requested)) {
      EXPECT_EQ(host_.acceptStep(), StatusOk);
      time_ += size;
      lastStepSize_ = size;
      return true;
    }
    if (rejected) {
      ++rejectedSteps_;
      // A request that does not shrink the step, NaN included, would loop forever, so it fails. A
      // request of 0 becomes 1e-9.
      if (size <= minStepSize || !(requested < size)) {
        ADD_FAILURE() << "step of " << size << " s rejected with a request for " << requested << " s";
        return false;
      }
      size = std::max(requested, minStepSize);
      continue;
    }
    if (size <= minStepSize) return false;
    size = std::max(0.5 * size, minStepSize);
  }
}

bool TransientRig::run(double endTime, double h, const std::function<void(const TransientRig&)>& onAccepted) {
  double size = h;
  long steps = 0;
  // The 1e-9 * h margin keeps rounding from leaving a vanishing last step.
  while (time_ < endTime - 1e-9 * h) {
    if (++steps > maxSteps) {
      ADD_FAILURE() << "more than " << maxSteps << " steps; stuck at t = " << time_ << " s with steps of "
                    << lastStepSize_ << " s";
      return false;
    }
    size = std::min(size, endTime - time_);
    if (!step(size)) return false;
    if (onAccepted) onAccepted(*this);
    // After a step cut to 2.5e-4 with h = 1e-3, the next step is 5e-4, then 1e-3.
    size = std::min(2.0 * lastStepSize_, h);
  }
  return true;
}

}  // namespace quorvel::testing
