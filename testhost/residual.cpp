/*
 * Forms the host's residual and its assembled Jacobian from a TestHost's vectors and entry list.
 * It then checks each Jacobian cell against central differences of that residual.
 * compareWithFiniteDifferences drives the plug-in through TestHost::evaluate and reads rhs and
 * entries back after each call. It restores x and xdot before a last Evaluate, so the host's
 * blocks end holding results for the unperturbed point.
 */
#include "residual.h"

#include <algorithm>
#include <cmath>

namespace quorvel::testing {

namespace {
void evaluate(TestHost& host, const EvaluateInputs& inputs) {
  const std::int32_t status = host.evaluate(inputs);
  // A failing status is only reported; the comparison goes on with whatever the blocks then hold.
  if (status != StatusOk) hostFailure("Evaluate returned " + std::to_string(status));
}
}  // namespace

Vector hostResidual(const TestHost& host, double derivativeFactor) {
  const auto n = static_cast<std::size_t>(host.variableCount());
  Vector x(n), xdot(n), r(n);
  for (int i = 0; i < host.variableCount(); ++i) {
    x[i] = host.x(i);
    xdot[i] = host.xdot(i);
    r[i] = -host.rhs(i);
  }
  for (int k = 0; k < host.entryCount(); ++k) {
    const Entry e = host.entry(k);
    // The entry's term is already inside rhs, so adding it again would count it twice.
    if (e.flags & EntryInRhs) continue;
    // Dividing by the factor recovers the coefficient. For example, with factor 2, value 6 and
    // xdot 0.5, the term is 3 * 0.5 = 1.5.
    if (e.flags & EntryDerivative)
      r[e.row] += e.value / derivativeFactor * xdot[e.column];
    else
      r[e.row] += e.value * x[e.column];
  }
  return r;
}

Matrix assembledJacobian(const TestHost& host) {
  const auto n = static_cast<std::size_t>(host.variableCount());
  Matrix m(n, Vector(n, 0.0));
  for (int k = 0; k < host.entryCount(); ++k) {
    const Entry e = host.entry(k);
    m[e.row][e.column] += e.value;
  }
  return m;
}

std::vector<Mismatch> compareWithFiniteDifferences(TestHost& host, const EvaluateInputs& inputs,
                                                   const std::vector<Cell>& exceptions, double relativeTolerance) {
  const double derivativeFactor = inputs.derivativeFactor;
  evaluate(host, inputs);
  const Matrix jacobian = assembledJacobian(host);
  const Vector centre = hostResidual(host, derivativeFactor);
  std::vector<Mismatch> mismatches;
  for (int j = 0; j < host.variableCount(); ++j) {
    const double x0 = host.x(j);
    const double xdot0 = host.xdot(j);
    // The step scales with |x| above 1: x0 = 250 gives h = 2.5e-4, while x0 = 0.3 gives 1e-6.
    const double h = 1e-6 * std::max(1.0, std::fabs(x0));
    host.setX(j, x0 + h);
    // xdot moves by factor*h so a derivative entry's term changes by (value/factor)*factor*h =
    // value*h. Its finite difference then matches the summed value in the assembled Jacobian.
    host.setXdot(j, xdot0 + derivativeFactor * h);
    evaluate(host, inputs);
    const Vector plus = hostResidual(host, derivativeFactor);
    host.setX(j, x0 - h);
    host.setXdot(j, xdot0 - derivativeFactor * h);
    evaluate(host, inputs);
    const Vector minus = hostResidual(host, derivativeFactor);
    host.setX(j, x0);
    host.setXdot(j, xdot0);
    for (int i = 0; i < host.variableCount(); ++i) {
      if (std::find_if(exceptions.begin(), exceptions.end(),
                       [&](const Cell& c) { return c.row == i && c.column == j; }) != exceptions.end())
        continue;
      const double fd = (plus[i] - minus[i]) / (2 * h);
      // A floor of 1 makes the test absolute for small cells. For example, with tolerance 1e-4, fd
      // 0.02 and an assembled 0, the scale is 1 and the difference 0.02 is a mismatch.
      const double scale = std::max({1.0, std::fabs(fd), std::fabs(jacobian[i][j])});
      if (std::fabs(fd - jacobian[i][j]) > relativeTolerance * scale)
        mismatches.push_back({i, j, jacobian[i][j], fd, (plus[i] - centre[i]) / h, (centre[i] - minus[i]) / h});
    }
  }
  // x and xdot are back at their start, so this refreshes rhs and the entries for the original
  // point.
  evaluate(host, inputs);
  return mismatches;
}

}  // namespace quorvel::testing
