#include "solver/sparse_system.h"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>

namespace qsim {

struct SparseSystem::Klu {
  klu_common common;
  klu_symbolic* symbolic = nullptr;
};

SparseSystem::SparseSystem(int n) : n_(n), klu_(std::make_unique<Klu>()) {
  klu_defaults(&klu_->common);
  // Rows of one circuit mix volts, amperes, newton-metres and radians;
  // partial pivoting copes with that, and scaling cost a tenth of a step.
  // Below zero KLU also skips its check of the pattern, which is built
  // here sorted and without duplicates.
  klu_->common.scale = -1;
}

SparseSystem::~SparseSystem() {
  if (klu_->symbolic != nullptr) klu_free_symbolic(&klu_->symbolic, &klu_->common);
}

void SparseSystem::compress() {
  for (int i = 0; i < n_; ++i) add(i, i);
  std::sort(pattern_.begin(), pattern_.end());
  pattern_.erase(std::unique(pattern_.begin(), pattern_.end()), pattern_.end());
  columnStart.assign(static_cast<std::size_t>(n_) + 1, 0);
  rowIndex.reserve(pattern_.size());
  for (const auto& [column, row] : pattern_) {
    ++columnStart[static_cast<std::size_t>(column) + 1];
    rowIndex.push_back(row);
  }
  for (int c = 0; c < n_; ++c) columnStart[static_cast<std::size_t>(c) + 1] += columnStart[static_cast<std::size_t>(c)];
  values.assign(rowIndex.size(), 0.0);
  klu_->symbolic = klu_analyze(n_, columnStart.data(), rowIndex.data(), &klu_->common);
  if (klu_->symbolic == nullptr) throw std::runtime_error("the sparse solver cannot analyse the circuit's matrix");
}

int SparseSystem::position(int row, int column) const {
  const auto begin = rowIndex.begin() + columnStart[static_cast<std::size_t>(column)];
  const auto end = rowIndex.begin() + columnStart[static_cast<std::size_t>(column) + 1];
  const auto found = std::lower_bound(begin, end, row);
  return static_cast<int>(found - rowIndex.begin());
}

bool SparseSystem::solve(std::vector<double>& rhs, int* singularColumn, bool refactor, RunStatistics* counts) {
  Slot& s = slot();
  bool fresh = !s.have;
  if (!fresh && refactor) {
    if (s.valid && std::memcmp(s.factored.data(), values.data(), values.size() * sizeof(double)) == 0) {
      ++counts->factorizationsKept;
    } else {
      ++counts->factorizations;
      if (s.factors.factor(values)) {
        keepFactored();
      } else {
        fresh = true;
      }
    }
  }
  if (fresh) {
    ++counts->factorizations;
    s.valid = false;
    if (!factorFresh(singularColumn)) return false;
    keepFactored();
  }
  ++counts->solves;
  s.factors.solve(rhs.data());
  return true;
}

// KLU chooses the pivots on the current values; the elimination with them
// is then worked out anew and the factors computed by it, so that every
// solve runs on factors of one kind.
bool SparseSystem::factorFresh(int* singularColumn) {
  Slot& s = slot();
  s.have = false;
  klu_common& common = klu_->common;
  klu_numeric* numeric = klu_factor(columnStart.data(), rowIndex.data(), values.data(), klu_->symbolic, &common);
  if (numeric == nullptr || common.status == KLU_SINGULAR) {
    *singularColumn = common.singular_col;
    if (numeric != nullptr) klu_free_numeric(&numeric, &common);
    return false;
  }
  std::vector<int> p(static_cast<std::size_t>(n_)), q(static_cast<std::size_t>(n_));
  const int extracted = klu_extract(numeric, klu_->symbolic, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, p.data(), q.data(), nullptr, nullptr, &common);
  klu_free_numeric(&numeric, &common);
  if (!extracted) throw std::runtime_error("the sparse solver cannot report its pivots");
  s.factors.build(n_, columnStart, rowIndex, p.data(), q.data());
  // KLU's own pivots: whatever growth they allow is the least there is.
  s.factors.factor(values);
  s.have = true;
  return true;
}

void SparseSystem::keepFactored() {
  slot().factored = values;
  slot().valid = true;
}

// The pattern of L and U follows from that of P A Q by elimination in
// order: row i takes, for every entry (i, k) left of the diagonal (its own
// or filled in), the pattern of row k right of k. The columns left of the
// diagonal are taken in increasing order (a heap), as the numeric
// elimination takes them.
void SparseSystem::StaticFactors::build(int n, const std::vector<int>& columnStart, const std::vector<int>& rowIndex,
                                        const int* p, const int* q) {
  const auto size = static_cast<std::size_t>(n);
  rowOrder.assign(p, p + n);
  columnOrder.assign(q, q + n);
  std::vector<int> rowPosition(size), columnPosition(size);
  for (int i = 0; i < n; ++i) {
    rowPosition[static_cast<std::size_t>(p[i])] = i;
    columnPosition[static_cast<std::size_t>(q[i])] = i;
  }
  // The entries of P A Q by rows: (column, index into values).
  std::vector<std::vector<std::pair<int, int>>> rows(size);
  for (int c = 0; c < n; ++c)
    for (int k = columnStart[static_cast<std::size_t>(c)]; k < columnStart[static_cast<std::size_t>(c) + 1]; ++k)
      rows[static_cast<std::size_t>(rowPosition[static_cast<std::size_t>(rowIndex[static_cast<std::size_t>(k)])])]
          .emplace_back(columnPosition[static_cast<std::size_t>(c)], k);

  rowStart.assign(1, 0);
  diagonal.assign(size, 0);
  column.clear();
  multipliers.clear();
  multiplierStart.assign(1, 0);
  updates.clear();
  placeOfValue.assign(rowIndex.size(), 0);
  std::vector<int> mark(size, -1), placeInRow(size, -1), left, right;
  std::priority_queue<int, std::vector<int>, std::greater<>> pending;
  for (int i = 0; i < n; ++i) {
    const auto row = static_cast<std::size_t>(i);
    left.clear();
    right.clear();
    auto reach = [&](int j) {
      if (mark[static_cast<std::size_t>(j)] == i) return;
      mark[static_cast<std::size_t>(j)] = i;
      if (j < i) {
        pending.push(j);
      } else if (j > i) {
        right.push_back(j);
      }
    };
    reach(i);
    for (const auto& [j, value] : rows[row]) reach(j);
    while (!pending.empty()) {
      const int k = pending.top();
      pending.pop();
      left.push_back(k);
      for (int place = diagonal[static_cast<std::size_t>(k)] + 1; place < rowStart[static_cast<std::size_t>(k) + 1]; ++place)
        reach(column[static_cast<std::size_t>(place)]);
    }
    std::sort(right.begin(), right.end());
    const int first = rowStart.back();
    for (int k : left) column.push_back(k);
    diagonal[row] = static_cast<int>(column.size());
    column.push_back(i);
    for (int j : right) column.push_back(j);
    rowStart.push_back(static_cast<int>(column.size()));
    for (int place = first; place < rowStart.back(); ++place)
      placeInRow[static_cast<std::size_t>(column[static_cast<std::size_t>(place)])] = place;
    for (const auto& [j, value] : rows[row])
      placeOfValue[static_cast<std::size_t>(value)] = placeInRow[static_cast<std::size_t>(j)];
    for (int k : left) {
      multipliers.push_back({placeInRow[static_cast<std::size_t>(k)], k, static_cast<int>(updates.size())});
      for (int place = diagonal[static_cast<std::size_t>(k)] + 1; place < rowStart[static_cast<std::size_t>(k) + 1];
           ++place)
        updates.emplace_back(placeInRow[static_cast<std::size_t>(column[static_cast<std::size_t>(place)])], place);
    }
    multiplierStart.push_back(static_cast<int>(multipliers.size()));
  }
  multipliers.push_back({0, 0, static_cast<int>(updates.size())});
  lu.assign(column.size(), 0.0);
  inverseDiagonal.assign(size, 0.0);
  work.assign(size, 0.0);
}

// The growth is judged by rows: row i of U is row i of P A Q less
// multiples of the rows above it, in the units of its own equation. The
// loops run on raw pointers: stores into the factors could otherwise alias
// the vectors' own pointers, which the compiler would then reload at every
// operation.
bool SparseSystem::StaticFactors::factor(const std::vector<double>& values) {
  double* __restrict x = lu.data();
  std::fill(lu.begin(), lu.end(), 0.0);
  const int* __restrict scatter = placeOfValue.data();
  for (std::size_t k = 0; k < values.size(); ++k) x[scatter[k]] = values[k];
  const int n = static_cast<int>(diagonal.size());
  const int* __restrict start = rowStart.data();
  const int* __restrict diag = diagonal.data();
  const int* __restrict firstMultiplier = multiplierStart.data();
  const Multiplier* __restrict m = multipliers.data();
  const std::pair<int, int>* __restrict update = updates.data();
  double* __restrict inverse = inverseDiagonal.data();
  bool bounded = true;
  for (int i = 0; i < n; ++i) {
    const int end = start[i + 1];
    double largestA = 0.0;
    for (int place = start[i]; place < end; ++place) largestA = std::max(largestA, std::fabs(x[place]));
    for (int k = firstMultiplier[i]; k < firstMultiplier[i + 1]; ++k) {
      const double l = x[m[k].place] * inverse[m[k].pivotRow];
      x[m[k].place] = l;
      const int last = m[k + 1].firstUpdate;
      for (int u = m[k].firstUpdate; u < last; ++u) x[update[u].first] -= l * x[update[u].second];
    }
    double largestU = 0.0;
    for (int place = diag[i]; place < end; ++place) largestU = std::max(largestU, std::fabs(x[place]));
    const double pivot = x[diag[i]];
    if (!(pivot != 0.0 && largestA >= kLeastReciprocalGrowth * largestU)) bounded = false;
    inverse[i] = 1.0 / pivot;
  }
  return bounded;
}

void SparseSystem::StaticFactors::solve(double* rhs) {
  const int n = static_cast<int>(diagonal.size());
  double* __restrict y = work.data();
  const double* __restrict x = lu.data();
  const int* __restrict start = rowStart.data();
  const int* __restrict diag = diagonal.data();
  const int* __restrict col = column.data();
  const double* __restrict inverse = inverseDiagonal.data();
  const int* __restrict rows = rowOrder.data();
  const int* __restrict columns = columnOrder.data();
  for (int i = 0; i < n; ++i) y[i] = rhs[rows[i]];
  for (int i = 0; i < n; ++i) {
    double sum = y[i];
    for (int place = start[i]; place < diag[i]; ++place) sum -= x[place] * y[col[place]];
    y[i] = sum;
  }
  for (int i = n - 1; i >= 0; --i) {
    double sum = y[i];
    for (int place = diag[i] + 1; place < start[i + 1]; ++place) sum -= x[place] * y[col[place]];
    y[i] = sum * inverse[i];
  }
  for (int j = 0; j < n; ++j) rhs[columns[j]] = y[j];
}

}  // namespace qsim
