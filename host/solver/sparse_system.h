#pragma once

#include "solver/transient.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace qsim {

// The circuit's sparse Jacobian in compressed columns, the place of every
// stamp in it, and its factors.
//
// KLU orders the matrix once and chooses the pivots whenever a fresh
// factorisation is due. Between those, the factors are computed again with
// the same pivots by a list of operations worked out once per pivot order
// (StaticFactors), not by klu_refactor: on the small matrices of a drive
// (53 unknowns and 616 flops in examples/foc_digital.cir) KLU spends its
// time walking its block structure and index arrays. For one machine on a
// supply (bench/sim_bench) a refactorisation with its growth check took
// 1.05 us with KLU and takes 0.73 us here, a solve 0.27 us and 0.21 us.
class SparseSystem {
 public:
  explicit SparseSystem(int n);
  ~SparseSystem();
  SparseSystem(const SparseSystem&) = delete;
  SparseSystem& operator=(const SparseSystem&) = delete;

  void add(int row, int column) { pattern_.emplace_back(column, row); }
  // Sorts the stamps' places, adds the diagonal and analyses the pattern.
  void compress();
  // Index into values of the entry (row, column), which must have been added.
  int position(int row, int column) const;

  // Factors the current values (with the previous pivots while they still
  // serve) and solves in place; with refactor false, or with values equal
  // bit for bit to those of the factors in hand, the factors serve as they
  // are. False: singular; the column that KLU found singular goes to
  // *singularColumn.
  bool solve(std::vector<double>& rhs, int* singularColumn, bool refactor, RunStatistics* counts);

  // The next refactoring request refactors whatever the values.
  void forgetFactored() { slot().valid = false; }

  // Two sets of factors are kept, each with its own pivots: matrices of
  // two kinds that alternate (a settle step's over hmin and a step's over
  // the carrier period) then do not displace each other's. The next
  // solves use and make those of `slot`, 0 or 1.
  void select(int slot) { current_ = slot; }

  std::vector<int> columnStart;
  std::vector<int> rowIndex;
  std::vector<double> values;

 private:
  // L and U of P A Q (P and Q from KLU's last fresh factorisation, L with a
  // unit diagonal), stored by rows of P A Q: in row i its entries left of
  // the diagonal (L), the diagonal, then those right of it (U).
  struct StaticFactors {
    // Row i of P A Q is row rowOrder[i] of A; column j is column columnOrder[j].
    std::vector<int> rowOrder, columnOrder;
    std::vector<int> rowStart;   // row i's entries: [rowStart[i], rowStart[i + 1])
    std::vector<int> diagonal;   // the place of (i, i)
    std::vector<int> column;     // each entry's column in P A Q
    std::vector<int> placeOfValue;  // values[k] goes to lu[placeOfValue[k]]
    // Elimination: for every L entry, in order of rows and within a row of
    // columns, the U entries of its column's row it updates: l(i, k) is
    // lu[place] / U(k, k), then lu[target] -= l(i, k) * lu[source].
    struct Multiplier {
      int place, pivotRow, firstUpdate;
    };
    std::vector<Multiplier> multipliers;  // with a sentinel at the end
    std::vector<int> multiplierStart;     // row i's: [multiplierStart[i], multiplierStart[i + 1])
    std::vector<std::pair<int, int>> updates;  // (target, source)
    std::vector<double> lu, inverseDiagonal;
    std::vector<double> work;

    void build(int n, const std::vector<int>& columnStart, const std::vector<int>& rowIndex, const int* p, const int* q);
    // False when the pivots let U grow too far (or a pivot vanished).
    bool factor(const std::vector<double>& values);
    void solve(double* rhs);
  };

  // The pivots of the last fresh factorisation serve a refactorisation as
  // long as they let no entry of U grow beyond 1e10 times the largest of
  // its row in the matrix: Newton's residual is exact, so factors that
  // keep six digits cost no accuracy. The condition estimate would be no
  // measure: rows of volts, amperes and newton-metres, the rigid couplings
  // of a plug-in and a derivative factor of 1/hmin in settle steps put it
  // below 1e-14 for any pivots, and a fresh factorisation of the same matrix
  // cannot raise it.
  static constexpr double kLeastReciprocalGrowth = 1e-10;

  bool factorFresh(int* singularColumn);
  void keepFactored();

  int n_;
  std::vector<std::pair<int, int>> pattern_;
  struct Klu;  // KLU's settings and symbolic analysis
  std::unique_ptr<Klu> klu_;
  struct Slot {
    StaticFactors factors;
    bool have = false;
    std::vector<double> factored;  // the values the factors were made from
    bool valid = false;            // factored holds them
  };
  std::array<Slot, 2> slots_;
  int current_ = 0;
  Slot& slot() { return slots_[static_cast<std::size_t>(current_)]; }
};

}  // namespace qsim
