#pragma once
// The host's view of the component's equations: the residual of every row
// formed from rhs and the Jacobian entries, and the Jacobian the host
// assembles from the entry list.
#include <vector>

#include "abi/host_interface.h"
#include "test_host.h"

namespace quorvel::testing {

// Indexed by the unknowns, pins first (TestHost::variableCount()).
using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

// Row residuals: -rhs[row], plus value * x[column] for entries without flag
// bits, plus coefficient * xdot[column] for entries that carry only
// EntryDerivative (their value is derivativeFactor * coefficient). Entries
// with EntryInRhs have their term in rhs already.
Vector hostResidual(const TestHost& host, double derivativeFactor);

// Sum of the entry values per (row, column).
Matrix assembledJacobian(const TestHost& host);

struct Cell {
  int row;
  int column;
  bool operator<(const Cell& other) const { return row != other.row ? row < other.row : column < other.column; }
};

struct Mismatch {
  int row;
  int column;
  double assembled;
  double finiteDifference;  // central
  double forward;           // one-sided differences: far apart where the row switches inside +-h
  double backward;
};

// Compares every Jacobian cell with central differences of the residual: x[j]
// moves by +-h and xdot[j] with it by +-derivativeFactor*h. `evaluate` runs
// one Evaluate at the host's current vectors. Cells in `exceptions` are
// skipped. An Evaluate that does not return status 0 goes to hostFailure.
std::vector<Mismatch> compareWithFiniteDifferences(TestHost& host, const EvaluateInputs& inputs,
                                                   const std::vector<Cell>& exceptions, double relativeTolerance);

}  // namespace quorvel::testing
