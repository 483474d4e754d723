/*
 * Rebuilds the residual and the summed Jacobian from the entries and rhs a host reads back, and
 * checks that Jacobian against central differences of the residual taken one variable at a time.
 */
#include "residual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvel::testing {

// r is the sum of entry values times x, with derivative entries scaled by xdot over
// derivativeFactor, minus the rhs; entries flagged EntryInRhs add nothing.
Vector hostResidual(const TestHost& host, double derivativeFactor) {
  Vector x{}, xdot{}, r{};
  for (int i = 0; i < kVariableCount; ++i) {
    x[i] = host.x(i);
    xdot[i] = host.xdot(i);
    r[i] = -host.rhs(i);
  }
  for (int k = 0; k < host.entryCount(); ++k) {
    const Entry e = host.entry(k);
    if (e.flags & EntryInRhs) continue;
    if (e.flags & EntryDerivative)
      r[e.row] += e.value / derivativeFactor * xdot[e.column];
    else
      r[e.row] += e.value * x[e.column];
  }
  return r;
}

// Every entry counts here, EntryInRhs and derivative ones included, and entries on the same cell
// add up.
Matrix assembledJacobian(const TestHost& host) {
  Matrix m{};
  for (int k = 0; k < host.entryCount(); ++k) {
    const Entry e = host.entry(k);
    m[e.row][e.column] += e.value;
  }
  return m;
}

std::vector<Mismatch> compareWithFiniteDifferences(TestHost& host, const EvaluateInputs& inputs,
                                                   const std::vector<Cell>& exceptions, double relativeTolerance) {
  const double derivativeFactor = inputs.derivativeFactor;
  EXPECT_EQ(host.evaluate(inputs), StatusOk);
  const Matrix jacobian = assembledJacobian(host);
  std::vector<Mismatch> mismatches;
  for (int j = 0; j < kVariableCount; ++j) {
    const double x0 = host.x(j);
    const double xdot0 = host.xdot(j);
    // The step grows with the variable, e.g. x0 = 250 gives h = 2.5e-4; xdot moves by
    // derivativeFactor * h, so a derivative entry changes the residual by value * h, like a plain
    // one.
    const double h = 1e-6 * std::max(1.0, std::fabs(x0));
    host.setX(j, x0 + h);
    host.setXdot(j, xdot0 + derivativeFactor * h);
    EXPECT_EQ(host.evaluate(inputs), StatusOk);
    const Vector plus = hostResidual(host, derivativeFactor);
    host.setX(j, x0 - h);
    host.setXdot(j, xdot0 - derivativeFactor * h);
    EXPECT_EQ(host.evaluate(inputs), StatusOk);
    const Vector minus = hostResidual(host, derivativeFactor);
    host.setX(j, x0);
    host.setXdot(j, xdot0);
    for (int i = 0; i < kVariableCount; ++i) {
      if (std::find_if(exceptions.begin(), exceptions.end(),
                       [&](const Cell& c) { return c.row == i && c.column == j; }) != exceptions.end())
        continue;
      const double fd = (plus[i] - minus[i]) / (2 * h);
      // The tolerance is relative to the larger of fd and the entry but never below 1, so small
      // cells are checked absolutely.
      const double scale = std::max({1.0, std::fabs(fd), std::fabs(jacobian[i][j])});
      if (std::fabs(fd - jacobian[i][j]) > relativeTolerance * scale) mismatches.push_back({i, j, jacobian[i][j], fd});
    }
  }
  // The last Evaluate at the restored point leaves the host as the first one did.
  EXPECT_EQ(host.evaluate(inputs), StatusOk);
  return mismatches;
}

}  // namespace quorvel::testing
