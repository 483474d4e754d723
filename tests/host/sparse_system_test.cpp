// The circuit's sparse system: factors refactored with the pivots of the
// last fresh factorisation, new pivots when those let U grow, and the
// singular matrix reported. Solutions are judged by their residual.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "solver/sparse_system.h"

namespace {

using Entries = std::vector<std::pair<int, int>>;

struct System {
  qsim::SparseSystem sparse;
  Entries entries;
  qsim::RunStatistics counts;

  System(int n, const Entries& pattern) : sparse(n), entries(pattern) {
    for (const auto& [row, column] : entries) sparse.add(row, column);
    sparse.compress();
  }

  // Sets A to the dense matrix given (entries outside the pattern must be 0).
  void set(const std::vector<std::vector<double>>& a) {
    std::fill(sparse.values.begin(), sparse.values.end(), 0.0);
    for (std::size_t r = 0; r < a.size(); ++r)
      for (std::size_t c = 0; c < a.size(); ++c)
        if (a[r][c] != 0.0) sparse.values[static_cast<std::size_t>(sparse.position(int(r), int(c)))] = a[r][c];
  }

  // The normwise backward error |A x - b| / (|A| |x| + |b|), infinity
  // norms: what partial pivoting keeps at rounding for any row scaling.
  double relativeResidual(const std::vector<double>& b, const std::vector<double>& x) const {
    const std::size_t n = b.size();
    std::vector<double> ax(n, 0.0), rowSum(n, 0.0);
    for (std::size_t c = 0; c < n; ++c)
      for (int k = sparse.columnStart[c]; k < sparse.columnStart[c + 1]; ++k) {
        const auto r = static_cast<std::size_t>(sparse.rowIndex[static_cast<std::size_t>(k)]);
        ax[r] += sparse.values[static_cast<std::size_t>(k)] * x[c];
        rowSum[r] += std::fabs(sparse.values[static_cast<std::size_t>(k)]);
      }
    double residual = 0.0, normA = 0.0, normX = 0.0, normB = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
      residual = std::max(residual, std::fabs(ax[r] - b[r]));
      normA = std::max(normA, rowSum[r]);
      normX = std::max(normX, std::fabs(x[r]));
      normB = std::max(normB, std::fabs(b[r]));
    }
    return residual / (normA * normX + normB);
  }

  double solveAndCheck(const std::vector<double>& b, bool refactor = true) {
    std::vector<double> x = b;
    int singular = -1;
    EXPECT_TRUE(sparse.solve(x, &singular, refactor, &counts));
    return relativeResidual(b, x);
  }
};

Entries full(int n) {
  Entries e;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) e.emplace_back(r, c);
  return e;
}

TEST(SparseSystem, NewPivotsWhereTheOldOnesLetUGrow) {
  System s(3, full(3));
  const std::vector<double> b{1.0, 2.0, 3.0};
  // Diagonally dominant: the pivots lie on the diagonal.
  s.set({{4, 1, 1}, {1, 5, 2}, {1, 2, 6}});
  EXPECT_LT(s.solveAndCheck(b), 1e-15);
  EXPECT_EQ(s.counts.factorizations, 1);
  // Near the first values the same pivots serve: one refactorisation.
  s.set({{4.5, 1, 1}, {1, 5, 2.5}, {1, 2, 6}});
  EXPECT_LT(s.solveAndCheck(b), 1e-15);
  EXPECT_EQ(s.counts.factorizations, 2);
  // A vanishing first pivot (as a switch that opened): the old pivots would
  // divide by 1e-300, so KLU chooses new ones and the result still holds.
  s.set({{1e-300, 1, 1}, {1, 5, 2}, {1, 2, 6}});
  EXPECT_LT(s.solveAndCheck(b), 1e-15);
  EXPECT_EQ(s.counts.factorizations, 4);  // the refused refactorisation and the fresh one
  // The same values again: the factors in hand serve.
  EXPECT_LT(s.solveAndCheck(b), 1e-15);
  EXPECT_EQ(s.counts.factorizationsKept, 1);
}

TEST(SparseSystem, SingularMatrixNamesItsColumn) {
  System s(3, full(3));
  s.set({{1, 2, 0}, {2, 4, 0}, {0, 0, 1}});
  std::vector<double> x{1.0, 1.0, 1.0};
  int singular = -1;
  EXPECT_FALSE(s.sparse.solve(x, &singular, true, &s.counts));
  EXPECT_TRUE(singular == 0 || singular == 1) << singular;
  // A regular matrix afterwards factors afresh.
  s.set({{1, 2, 0}, {2, 5, 0}, {0, 0, 1}});
  EXPECT_LT(s.solveAndCheck({1.0, 1.0, 1.0}), 1e-15);
}

// Random patterns with a nonzero transversal, of the shapes circuits give:
// sparse rows, some strongly connected blocks (the fill of the elimination)
// and some triangular coupling between them (KLU's block triangular form).
// Every sequence of values is solved to rounding, including values that
// move the pivots.
TEST(SparseSystem, RandomPatternsSolveToRounding) {
  std::mt19937 random(12345);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 5 + trial * 2;
    std::vector<int> transversal(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) transversal[static_cast<std::size_t>(i)] = i;
    std::shuffle(transversal.begin(), transversal.end(), random);
    std::set<std::pair<int, int>> pattern;
    std::uniform_int_distribution<int> index(0, n - 1);
    for (int i = 0; i < n; ++i) pattern.emplace(i, transversal[static_cast<std::size_t>(i)]);
    for (int k = 0; k < 2 * n; ++k) {
      const int r = index(random), c = index(random);
      // Half the trials only above a block diagonal: many blocks.
      if (trial % 2 == 0 || r / 4 <= c / 4) pattern.emplace(r, c);
    }
    System s(n, Entries(pattern.begin(), pattern.end()));
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_real_distribution<double> decade(-6.0, 6.0);
    std::vector<double> b(static_cast<std::size_t>(n));
    for (int round = 0; round < 6; ++round) {
      std::vector<std::vector<double>> a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
      for (const auto& [r, c] : pattern) a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = value(random);
      // Entries spread over twelve decades from the third round on.
      if (round >= 2)
        for (const auto& [r, c] : pattern) a[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] *= std::pow(10.0, decade(random));
      for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i)][static_cast<std::size_t>(transversal[static_cast<std::size_t>(i)])] += 4.0;
      s.set(a);
      for (double& v : b) v = value(random);
      EXPECT_LT(s.solveAndCheck(b), 1e-10) << "n = " << n << ", round " << round;
    }
  }
}

}  // namespace
