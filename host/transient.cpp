/*
 * Integrates a built circuit's unknowns over time with a variable step, a Newton solve at every
 * time point and a KLU sparse factorisation of its Jacobian. runTransient builds an Engine, whose
 * constructor collects every stamp's place in one compressed-column pattern that KLU analyses
 * once; run() then gathers the sources' breakpoints, settles a consistent start and loops over
 * steps. Each step goes through integrationFormula (the discrete derivative), newton (plug-in
 * evaluation, residual and Jacobian assembly, solve) and truncationRatio (accept or reject), then
 * accept shifts the history and emit hands the signals to the sink. The plug-ins' x, xdot, rhs and
 * values arrays are the state shared between the Engine and each instance.
 */
#include "transient.h"

#include "unknown_names.h"

#include <klu.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace qsim {

namespace {

using Clock = std::chrono::steady_clock;

// Backward Euler is of order 1, the other two of order 2; the order sets both the history
// truncationRatio needs and the exponent of the step factor.
enum class Method { BackwardEuler, Trapezoidal, Gear };

// The sparse Jacobian in compressed columns, the place of every stamp in
// it, and KLU's symbolic analysis (once) and numeric factors.
class SparseSystem {
 public:
  explicit SparseSystem(int n) : n_(n) {
    klu_defaults(&common_);
    // Rows of one circuit mix volts, amperes, newton-metres and radians;
    // partial pivoting copes with that, and scaling cost a tenth of a step.
    common_.scale = 0;
  }
  ~SparseSystem() {
    if (numeric_ != nullptr) klu_free_numeric(&numeric_, &common_);
    if (symbolic_ != nullptr) klu_free_symbolic(&symbolic_, &common_);
  }
  SparseSystem(const SparseSystem&) = delete;
  SparseSystem& operator=(const SparseSystem&) = delete;

  // Stored as (column, row) so that sorting orders entries by column, then row, as the
  // compressed-column layout needs; duplicates are allowed here and removed by compress.
  void add(int row, int column) { pattern_.emplace_back(column, row); }

  // Must run once, after every add and before position or solve. Every diagonal entry is added so
  // each row has a pivot slot even without a stamp there. Column counts go into columnStart[c + 1]
  // and a running sum turns them into starts: entries in columns 0, 0 and 1 give counts 0, 2, 1
  // and starts 0, 2, 3.
  void compress() {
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
    symbolic_ = klu_analyze(n_, columnStart.data(), rowIndex.data(), &common_);
    if (symbolic_ == nullptr) throw std::runtime_error("the sparse solver cannot analyse the circuit's matrix");
  }

  // A binary search among the column's rows, which compress left sorted; the answer is a valid
  // slot only for a pair that was added before compress.
  int position(int row, int column) const {
    const auto begin = rowIndex.begin() + columnStart[static_cast<std::size_t>(column)];
    const auto end = rowIndex.begin() + columnStart[static_cast<std::size_t>(column) + 1];
    const auto found = std::lower_bound(begin, end, row);
    return static_cast<int>(found - rowIndex.begin());
  }

  // Factors the current values (refactoring with the previous pivots when
  // they still serve) and solves in place. False: singular; the column
  // that KLU found singular goes to *singularColumn.
  bool solve(std::vector<double>& rhs, int* singularColumn, bool refactor) {
    // With refactor false and factors present, the old factors are reused as they are, so the
    // values changed since then do not enter the solve. A refactor that fails, or leaves a
    // reciprocal condition number at or below 1e-14 (or NaN), is dropped for a fresh factorisation
    // with new pivots.
    bool fresh = numeric_ == nullptr;
    if (!fresh && refactor) {
      if (!klu_refactor(columnStart.data(), rowIndex.data(), values.data(), symbolic_, numeric_, &common_) ||
          !klu_rcond(symbolic_, numeric_, &common_) || !(common_.rcond > 1e-14)) {
        klu_free_numeric(&numeric_, &common_);
        fresh = true;
      }
    }
    if (fresh) {
      numeric_ = klu_factor(columnStart.data(), rowIndex.data(), values.data(), symbolic_, &common_);
      // The factors of a singular matrix are freed, so the next call factors afresh.
      if (numeric_ == nullptr || common_.status == KLU_SINGULAR) {
        *singularColumn = common_.singular_col;
        if (numeric_ != nullptr) klu_free_numeric(&numeric_, &common_);
        return false;
      }
    }
    // On return rhs holds the solution.
    klu_solve(symbolic_, numeric_, n_, 1, rhs.data(), &common_);
    return true;
  }

  // The compressed-column structure; values is refilled by the Engine before each solve, in the
  // same order as rowIndex.
  std::vector<int> columnStart;
  std::vector<int> rowIndex;
  std::vector<double> values;

 private:
  int n_;
  std::vector<std::pair<int, int>> pattern_;
  klu_common common_;
  klu_symbolic* symbolic_ = nullptr;
  klu_numeric* numeric_ = nullptr;
};

// PluginRequest: a plug-in instance asked for a different step while being evaluated, so the
// attempt ends without a solve.
enum class Outcome { Converged, NewtonFailed, PluginRequest };

class Engine {
 public:
  Engine(Circuit& circuit, const RunControl& control);
  RunStatistics run();

 private:
  struct Attempt {
    Outcome outcome;
    double requestedStep = 0.0;
    std::string reason;
  };

  void buildPattern();
  void setLinearBase(double a);
  void setSources(double t);
  Attempt newton(double t, double h, double a, double hmin);
  void integrationFormula(Method method, double h, double* a);
  double truncationRatio(Method method, double tNew, double h);
  void accept(double t);
  void emit(double t);
  void progress(double t, bool final);

  Circuit& circuit_;
  const RunControl& control_;
  const Netlist& netlist_;
  const Options& options_;
  int n_;
  SparseSystem system_;
  std::vector<int> conductancePos_, capacitancePos_;
  // Filled by buildPattern: the slot in the Jacobian values of each entry of each instance, in the
  // order of circuit_.instances.
  std::vector<std::vector<int>> entryPos_;  // per instance, per entry; -1 where a row or column is the reference
  // The linear part of the Jacobian, conductances plus a times capacitances; baseFactor_ starts at
  // -1 so the first call, with a positive a, always builds it.
  std::vector<double> base_;
  double baseFactor_ = -1.0;
  std::vector<double> sourceValues_;

  // Per unknown: the iterate, its discrete derivative, the history term of the integration
  // formula, the residual, the sum of the absolute terms of each row, and the Newton update.
  std::vector<double> x_, xdot_, history_, residual_, scale_, delta_;
  // Absolute tolerances of each unknown's value and of each row's residual, set in the
  // constructor.
  std::vector<double> absVariable_, absRow_;
  // Accepted points, newest first.
  std::array<std::vector<double>, 3> past_;
  std::array<double, 3> pastTime_{};
  // How many entries of past_ and pastTime_ hold accepted points, at most 3.
  int pastCount_ = 0;
  // The derivative at the newest accepted point, which the trapezoidal formula needs.
  std::vector<double> pastXdot_;
  // The last accepted step, used as the denominator of Gear's step ratio.
  double previousStep_ = 0.0;

  std::vector<double> signalValues_;
  RunStatistics stats_;
  Clock::time_point started_;
  Clock::time_point lastProgress_;
};

Engine::Engine(Circuit& circuit, const RunControl& control)
    : circuit_(circuit),
      control_(control),
      netlist_(circuit.netlist()),
      options_(circuit.netlist().options),
      n_(static_cast<int>(circuit.unknowns.size())),
      system_(static_cast<int>(circuit.unknowns.size())) {
  const auto n = static_cast<std::size_t>(n_);
  x_ = circuit.initial;
  xdot_.assign(n, 0.0);
  history_.assign(n, 0.0);
  residual_.assign(n, 0.0);
  scale_.assign(n, 0.0);
  delta_.assign(n, 0.0);
  absVariable_.resize(n);
  absRow_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& unknown = circuit.unknowns[i];
    // A node unknown's value is judged against vntol and any other against abstol; a branch
    // unknown's row takes vntol and every other row abstol.
    absVariable_[i] = unknown.kind == Unknown::Kind::Node ? options_.vntol : options_.abstol;
    absRow_[i] = unknown.kind == Unknown::Kind::Branch ? options_.vntol : options_.abstol;
  }
  // Indexed by element number, as the source terms refer to elements.
  sourceValues_.assign(netlist_.elements.size(), 0.0);
  buildPattern();
}

// Entries whose row or column maps to a negative global index are left out of the pattern and get
// position -1. Positions can be looked up only after compress, hence the two passes.
void Engine::buildPattern() {
  for (const auto& stamp : circuit_.conductances) system_.add(stamp.row, stamp.column);
  for (const auto& stamp : circuit_.capacitances) system_.add(stamp.row, stamp.column);
  for (const auto& slot : circuit_.instances) {
    const auto& plugin = *slot.plugin;
    for (int k = 0; k < plugin.entryCount(); ++k) {
      const int row = slot.global[static_cast<std::size_t>(plugin.rows[k])];
      const int column = slot.global[static_cast<std::size_t>(plugin.columns[k])];
      if (row >= 0 && column >= 0) system_.add(row, column);
    }
  }
  system_.compress();
  for (const auto& stamp : circuit_.conductances) conductancePos_.push_back(system_.position(stamp.row, stamp.column));
  for (const auto& stamp : circuit_.capacitances) capacitancePos_.push_back(system_.position(stamp.row, stamp.column));
  for (const auto& slot : circuit_.instances) {
    const auto& plugin = *slot.plugin;
    std::vector<int> positions(static_cast<std::size_t>(plugin.entryCount()), -1);
    for (int k = 0; k < plugin.entryCount(); ++k) {
      const int row = slot.global[static_cast<std::size_t>(plugin.rows[k])];
      const int column = slot.global[static_cast<std::size_t>(plugin.columns[k])];
      if (row >= 0 && column >= 0) positions[static_cast<std::size_t>(k)] = system_.position(row, column);
    }
    entryPos_.push_back(std::move(positions));
  }
  base_.assign(system_.values.size(), 0.0);
}

// Rebuilt only when a changes, since d(xdot)/dx is a for every capacitance stamp.
void Engine::setLinearBase(double a) {
  if (a == baseFactor_) return;
  std::fill(base_.begin(), base_.end(), 0.0);
  for (std::size_t i = 0; i < conductancePos_.size(); ++i)
    base_[static_cast<std::size_t>(conductancePos_[i])] += circuit_.conductances[i].value;
  for (std::size_t i = 0; i < capacitancePos_.size(); ++i)
    base_[static_cast<std::size_t>(capacitancePos_[i])] += a * circuit_.capacitances[i].value;
  baseFactor_ = a;
}

// Sets the circuit's time first, then each source term's element value at t.
void Engine::setSources(double t) {
  circuit_.time = t;
  for (const auto& term : circuit_.sources)
    sourceValues_[static_cast<std::size_t>(term.element)] = circuit_.sourceValue(term.element, t);
}

// xdot = a * x + history_, with history_ from the accepted points.
void Engine::integrationFormula(Method method, double h, double* a) {
  const auto& xn = past_[0];
  const auto n = static_cast<std::size_t>(n_);
  switch (method) {
    // From xdot = (x - xn) / h.
    case Method::BackwardEuler:
      *a = 1.0 / h;
      for (std::size_t i = 0; i < n; ++i) history_[i] = -xn[i] / h;
      break;
    case Method::Trapezoidal:
      *a = 2.0 / h;
      for (std::size_t i = 0; i < n; ++i) history_[i] = -*a * xn[i] - pastXdot_[i];
      break;
    case Method::Gear: {
      // Variable-step second-order backward difference; needs past_[1] and a previous step. With
      // rho = 1: a = 3/(2h), a1 = -2/h, a2 = 1/(2h), so xdot = (3x - 4xn + xm) / (2h).
      const double rho = h / previousStep_;
      *a = (1.0 + 2.0 * rho) / (h * (1.0 + rho));
      const double a1 = -(1.0 + rho) / h;
      const double a2 = rho * rho / (h * (1.0 + rho));
      const auto& xm = past_[1];
      for (std::size_t i = 0; i < n; ++i) history_[i] = a1 * xn[i] + a2 * xm[i];
      break;
    }
  }
}

// Iterates Newton at time t from the guess already in x_, with history_ and a already set by
// integrationFormula. Each iteration evaluates every plug-in, assembles residual and Jacobian,
// tests the residual, solves, applies the update and tests it.
Engine::Attempt Engine::newton(double t, double h, double a, double hmin) {
  const auto n = static_cast<std::size_t>(n_);
  setSources(t);
  setLinearBase(a);
  const double reltol = options_.reltol;
  double previousUpdate = 0.0;
  for (int iteration = 0; iteration < options_.maxNewton; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) xdot_[i] = a * x_[i] + history_[i];

    // The plug-in instances at this iterate.
    const double in[6] = {0.0, t, h, a, static_cast<double>(iteration), hmin};
    for (auto& slot : circuit_.instances) {
      auto& plugin = *slot.plugin;
      for (int k = 0; k < plugin.variableCount(); ++k) {
        const int g = slot.global[static_cast<std::size_t>(k)];
        // A reference variable is seen by the plug-in as zero.
        plugin.x[k] = g >= 0 ? x_[static_cast<std::size_t>(g)] : 0.0;
        plugin.xdot[k] = g >= 0 ? xdot_[static_cast<std::size_t>(g)] : 0.0;
      }
      double requested = 0.0;
      ++stats_.evaluateCalls;
      // A true return ends the attempt at once; the remaining instances are not evaluated.
      if (plugin.evaluate(in, &requested)) {
        ++stats_.newtonIterations;
        return {Outcome::PluginRequest, requested, ""};
      }
    }
    ++stats_.newtonIterations;

    // Residual: the linear elements, the sources, then the plug-in rows
    // (rhs carries the terms of the EntryInRhs entries, negated; the host
    // forms the unflagged and the derivative terms).
    std::fill(residual_.begin(), residual_.end(), 0.0);
    std::fill(scale_.begin(), scale_.end(), 0.0);
    auto addTerm = [&](int row, double term) {
      residual_[static_cast<std::size_t>(row)] += term;
      scale_[static_cast<std::size_t>(row)] += std::fabs(term);
    };
    for (const auto& s : circuit_.conductances) addTerm(s.row, s.value * x_[static_cast<std::size_t>(s.column)]);
    // A derivative term's rounding grows with a * x and with the history,
    // not with its own small value: both go into the row's scale.
    for (const auto& s : circuit_.capacitances) {
      const auto c = static_cast<std::size_t>(s.column);
      addTerm(s.row, s.value * xdot_[c]);
      scale_[static_cast<std::size_t>(s.row)] += std::fabs(s.value) * (std::fabs(a * x_[c]) + std::fabs(history_[c]));
    }
    for (const auto& s : circuit_.sources) addTerm(s.row, s.sign * sourceValues_[static_cast<std::size_t>(s.element)]);
    // The Jacobian starts each iteration from the linear part; the plug-ins' entries are added on
    // top.
    system_.values = base_;
    for (std::size_t i = 0; i < circuit_.instances.size(); ++i) {
      const auto& slot = circuit_.instances[i];
      const auto& plugin = *slot.plugin;
      const auto& positions = entryPos_[i];
      for (int k = 0; k < plugin.variableCount(); ++k) {
        const int g = slot.global[static_cast<std::size_t>(k)];
        if (g >= 0) addTerm(g, -plugin.rhs[k]);
      }
      for (int k = 0; k < plugin.entryCount(); ++k) {
        const double value = plugin.values[k];
        const int pos = positions[static_cast<std::size_t>(k)];
        // Entries touching the reference have position -1 and stay out of the matrix.
        if (pos >= 0) system_.values[static_cast<std::size_t>(pos)] += value;
        const int row = slot.global[static_cast<std::size_t>(plugin.rows[k])];
        if (row < 0) continue;
        const std::uint8_t flags = plugin.flags[k];
        const int column = plugin.columns[k];
        // The linearised size of every term, also of those carried in rhs,
        // bounds the rounding of the row's sum.
        const double linear = std::fabs(value * plugin.x[column]);
        // Three kinds of entry: one already counted in rhs only widens the row's scale; a
        // derivative entry's value includes the factor a, so its term is value / a times xdot (a
        // value of a·C gives C·xdot); any other term is value times x.
        if ((flags & quorvel::EntryInRhs) != 0) {
          scale_[static_cast<std::size_t>(row)] += linear;
        } else if ((flags & quorvel::EntryDerivative) != 0) {
          const int g = slot.global[static_cast<std::size_t>(column)];
          const double history = g >= 0 ? history_[static_cast<std::size_t>(g)] : 0.0;
          addTerm(row, value / a * plugin.xdot[column]);
          scale_[static_cast<std::size_t>(row)] += linear + std::fabs(value / a * history);
        } else {
          addTerm(row, value * plugin.x[column]);
        }
      }
    }

    bool residualSmall = true;
    std::size_t worstRow = 0;
    double worstRatio = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // A NaN ratio counts as not small and becomes the worst row.
      const double ratio = std::fabs(residual_[i]) / (reltol * scale_[i] + absRow_[i]);
      if (!(ratio <= 1.0)) residualSmall = false;
      if (!(ratio <= worstRatio)) {
        worstRatio = ratio;
        worstRow = i;
      }
    }

    // Solves J · delta = -residual.
    for (std::size_t i = 0; i < n; ++i) delta_[i] = -residual_[i];
    int singular = -1;
    // Within a time point the Jacobian hardly moves: the factors of the
    // first iteration serve the next two (the residual is always exact, so
    // the iteration still converges to the true solution).
    const bool refactor = iteration == 0 || iteration >= 3;
    if (!system_.solve(delta_, &singular, refactor)) {
      return {Outcome::NewtonFailed, 0.0, "the matrix is singular at " + unknownName(circuit_, singular)};
    }
    bool updateSmall = true;
    std::size_t worstVariable = 0;
    double worstUpdate = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double before = x_[i];
      x_[i] += delta_[i];
      // Relative to the larger of the old and new value, so a variable crossing zero is not judged
      // against zero.
      const double ratio = std::fabs(delta_[i]) / (reltol * std::max(std::fabs(before), std::fabs(x_[i])) + absVariable_[i]);
      if (!(ratio <= 1.0)) updateSmall = false;
      if (!(ratio <= worstUpdate)) {
        worstUpdate = ratio;
        worstVariable = i;
      }
    }
    // With the residual within tolerance, an update that no longer shrinks
    // is rounding: a derivative factor of 1/hmin magnifies the last bits of
    // every state into the flows that follow from it.
    const bool atRounding = iteration >= 2 && worstUpdate > 0.25 * previousUpdate;
    previousUpdate = worstUpdate;
    if (residualSmall && (updateSmall || atRounding)) {
      // Recomputed from the final x so that accept stores a consistent derivative.
      for (std::size_t i = 0; i < n; ++i) xdot_[i] = a * x_[i] + history_[i];
      return {Outcome::Converged, 0.0, ""};
    }
    if (iteration + 1 == options_.maxNewton) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "no convergence after %d Newton iterations: largest residual in the row of %s (%.3g of its "
                    "tolerance), largest update of %s (%.3g of its tolerance)",
                    options_.maxNewton, unknownName(circuit_, static_cast<int>(worstRow)).c_str(), worstRatio,
                    unknownName(circuit_, static_cast<int>(worstVariable)).c_str(), worstUpdate);
      return {Outcome::NewtonFailed, 0.0, text};
    }
  }
  // Reached only when maxNewton is zero or less.
  return {Outcome::NewtonFailed, 0.0, "no convergence"};
}

// Largest ratio of the estimated local truncation error to its tolerance
// over the variables whose derivatives enter the equations; 0 when the
// history is too short for an estimate.
double Engine::truncationRatio(Method method, double tNew, double h) {
  // Backward Euler needs three points (newest plus two past), the second-order methods four.
  const int order = method == Method::BackwardEuler ? 1 : 2;
  if (pastCount_ < order + 1) return 0.0;
  const double t0 = tNew, t1 = pastTime_[0], t2 = pastTime_[1], t3 = pastTime_[2];
  const double constant = method == Method::BackwardEuler ? 1.0 : method == Method::Trapezoidal ? 0.5 : 4.0 / 3.0;
  const double hPower = order == 1 ? h * h : h * h * h;
  double worst = 0.0;
  const auto n = static_cast<std::size_t>(n_);
  for (std::size_t i = 0; i < n; ++i) {
    // Only unknowns flagged differential are checked; the others have no truncation error of their
    // own.
    if (!circuit_.differential[i]) continue;
    const double x0 = x_[i], x1 = past_[0][i], x2 = past_[1][i];
    // Divided differences of the new point and the history; the second one serves order 1, the
    // third (below) order 2, each scaled by the method's constant and h to the power order + 1.
    const double d01 = (x0 - x1) / (t0 - t1), d12 = (x1 - x2) / (t1 - t2);
    const double dd012 = (d01 - d12) / (t0 - t2);
    double derivative = dd012;
    if (order == 2) {
      const double x3 = past_[2][i];
      const double d23 = (x2 - x3) / (t2 - t3);
      const double dd123 = (d12 - d23) / (t1 - t3);
      derivative = (dd012 - dd123) / (t0 - t3);
    }
    const double error = constant * hPower * std::fabs(derivative);
    const double tolerance =
        options_.trtol * (options_.reltol * std::max(std::fabs(x0), std::fabs(x1)) + absVariable_[i]);
    worst = std::max(worst, error / tolerance);
  }
  return worst;
}

// Plug-ins learn of the accepted step first; then the history shifts one place, dropping the
// oldest point, and the new point goes to the front.
void Engine::accept(double t) {
  for (auto& slot : circuit_.instances) slot.plugin->acceptStep();
  std::rotate(past_.rbegin(), past_.rbegin() + 1, past_.rend());
  std::rotate(pastTime_.rbegin(), pastTime_.rbegin() + 1, pastTime_.rend());
  past_[0] = x_;
  pastTime_[0] = t;
  pastXdot_ = xdot_;
  pastCount_ = std::min(pastCount_ + 1, 3);
}

void Engine::emit(double t) {
  if (!control_.sink) return;
  signalValues_.resize(circuit_.signals.size());
  for (std::size_t s = 0; s < circuit_.signals.size(); ++s) {
    const auto& signal = circuit_.signals[s];
    // A signal is either an unknown's value or an output the plug-in instance reports.
    signalValues_[s] = signal.unknown >= 0
                           ? x_[static_cast<std::size_t>(signal.unknown)]
                           : circuit_.instances[static_cast<std::size_t>(signal.instance)].plugin->getOutput(signal.output);
  }
  control_.sink(t, signalValues_);
}

void Engine::progress(double t, bool final) {
  if (!control_.progress) return;
  const auto now = Clock::now();
  // Redrawn at most every 100 ms, except for the final call, which clears the line.
  if (!final && now - lastProgress_ < std::chrono::milliseconds(100)) return;
  lastProgress_ = now;
  const double fraction = std::clamp(t / netlist_.transient->stop, 0.0, 1.0);
  constexpr int kWidth = 40;
  // At half the run, 20 of the 40 marks are filled and 50% is shown.
  const int filled = static_cast<int>(fraction * kWidth);
  std::printf("\r[%.*s%*s] %3d%%  t = %-10.4g s", filled, "########################################", kWidth - filled,
              "", static_cast<int>(fraction * 100.0), t);
  if (final) std::printf("\r%*s\r", kWidth + 30, "");
  std::fflush(stdout);
}

RunStatistics Engine::run() {
  started_ = Clock::now();
  const Transient& tran = *netlist_.transient;
  const auto [maxStep, hmin] = stepLimits(tran, options_);
  stats_.hmin = hmin;
  stats_.maxStep = maxStep;

  // The stop time, the start time when positive, and every source waveform's breakpoints up to the
  // stop, sorted and without duplicates; steps land exactly on each.
  std::vector<double> breakpoints{tran.stop};
  if (tran.start > 0.0) breakpoints.push_back(tran.start);
  for (const auto& element : netlist_.elements)
    if (element.type == 'V' || element.type == 'I') element.waveform.breakpoints(tran.stop, breakpoints);
  std::sort(breakpoints.begin(), breakpoints.end());
  breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end()), breakpoints.end());
  std::size_t nextBreakpoint = 0;

  // A consistent start: one backward-Euler step far below every time scale
  // of the run settles the algebraic unknowns while the states stay put.
  const double h0 = std::min(hmin, 1e-9 * maxStep);
  // The initial values are the history of the start step, so the states stay near them while the
  // other unknowns settle.
  past_[0] = x_;
  pastCount_ = 1;
  double a = 0.0;
  integrationFormula(Method::BackwardEuler, h0, &a);
  const Attempt start = newton(0.0, h0, a, h0);
  if (start.outcome != Outcome::Converged) {
    stats_.failure = "no consistent start at t = 0: " + start.reason;
    stats_.wallSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return stats_;
  }
  // The settled point becomes the only history; the initial guess does not count as a point.
  pastCount_ = 0;
  accept(0.0);
  if (tran.start <= 0.0) emit(0.0);

  double t = 0.0;
  double h = maxStep / 100.0;
  long hminStreak = 0;
  bool requestedSinceAccept = false;
  constexpr long kHminStreakLimit = 10000;
  Method method = Method::BackwardEuler;
  const Method preferred = options_.method == Options::Method::Gear ? Method::Gear : Method::Trapezoidal;
  while (t < tran.stop) {
    double step = std::min(h, maxStep);
    bool landing = false;
    const double target = breakpoints[nextBreakpoint];
    const double remaining = target - t;
    // A step within a relative 1e-12 of the breakpoint lands on it. Otherwise, with 1.05 left and
    // a step of 1, the 0.05 leftover is under a tenth of the step, so two steps of 0.525 are taken
    // instead.
    if (step >= remaining * (1.0 - 1e-12)) {
      step = remaining;
      landing = true;
    } else if (remaining - step < 0.1 * step) {
      step = remaining / 2.0;  // no sliver of a step before the breakpoint
    }
    const double tNew = landing ? target : t + step;

    // Starting guess: linear extrapolation of the last two points.
    x_ = past_[0];
    // The first step after a start or a breakpoint uses backward Euler and no extrapolation.
    if (pastCount_ >= 2 && method != Method::BackwardEuler) {
      const double ratio = step / (pastTime_[0] - pastTime_[1]);
      for (std::size_t i = 0; i < x_.size(); ++i) x_[i] += ratio * (past_[0][i] - past_[1][i]);
    }
    integrationFormula(method, step, &a);
    const Attempt attempt = newton(tNew, step, a, hmin);

    if (attempt.outcome == Outcome::PluginRequest) {
      ++stats_.rejectedPlugin;
      requestedSinceAccept = true;
      double next = attempt.requestedStep;
      // A request is honoured only if it is positive and below the current step; otherwise the
      // step is halved. Either way it stays at or above hmin.
      if (!(next < step) || !(next > 0.0)) next = step / 2.0;
      h = std::max(next, hmin);
      method = Method::BackwardEuler;
      continue;
    }
    if (attempt.outcome == Outcome::NewtonFailed) {
      ++stats_.rejectedNewton;
      // Failing at hmin ends the run with the reason; above it, the step shrinks by 8 and backward
      // Euler is retried.
      if (step <= hmin * (1.0 + 1e-9)) {
        char text[200];
        std::snprintf(text, sizeof text, "at t = %.9g s with the step at hmin = %.3g s: ", tNew, hmin);
        stats_.failure = text + attempt.reason;
        break;
      }
      h = std::max(step / 8.0, hmin);
      method = Method::BackwardEuler;
      continue;
    }
    const int order = method == Method::BackwardEuler ? 1 : 2;
    const double ratio = truncationRatio(method, tNew, step);
    // For order 2 and a ratio of 8 the factor is 0.9 · 8^(-1/3) = 0.45; a ratio of 1/8 gives 1.8;
    // no estimate gives 2. The factor is always within 0.25 and 2.
    const double factor =
        ratio > 0.0 ? std::clamp(0.9 * std::pow(ratio, -1.0 / (order + 1)), 0.25, 2.0) : 2.0;
    // A step at hmin is accepted whatever its error; a rejection here keeps the method.
    if (ratio > 1.0 && step > hmin * (1.0 + 1e-9)) {
      ++stats_.rejectedTruncation;
      h = std::max(step * factor, hmin);
      continue;
    }

    ++stats_.accepted;
    if (step <= hmin * (1.0 + 1e-9)) {
      ++stats_.acceptedAtHmin;
      // Event location ends at hmin after a few steps; a plug-in that asks
      // for a smaller step at every step from there on would stall the run.
      if (requestedSinceAccept && ++hminStreak > kHminStreakLimit) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "at t = %.12g s: no progress, %ld steps in a row at hmin = %.3g s, each after a request of "
                      "the plug-in for a smaller step (an element switching back and forth?)",
                      tNew, hminStreak, hmin);
        stats_.failure = text;
        break;
      }
    }
    if (!requestedSinceAccept) hminStreak = 0;
    requestedSinceAccept = false;
    accept(tNew);
    previousStep_ = step;
    t = tNew;
    if (t >= tran.start) emit(t);
    progress(t, false);
    // The control's keepGoing callback can end the run early; stats_.stopped records it.
    if (control_.keepGoing && !control_.keepGoing()) {
      stats_.stopped = true;
      break;
    }
    h = step * factor;
    method = preferred;
    // After the last breakpoint (the stop time at the latest) the loop ends; otherwise the history
    // is cut to the landed point so neither the predictor nor the error estimate spans the
    // breakpoint.
    if (landing) {
      ++nextBreakpoint;
      if (nextBreakpoint == breakpoints.size()) break;
      // The sources' slopes may jump here: start afresh with backward Euler.
      method = Method::BackwardEuler;
      past_[1] = past_[0];
      pastCount_ = 1;
    }
  }
  // The final call clears the progress line; finalTime records how far the run got, also after a
  // failure.
  progress(t, true);
  stats_.finalTime = t;
  stats_.wallSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
  return stats_;
}

}  // namespace

RunStatistics runTransient(Circuit& circuit, const RunControl& control) {
  Engine engine(circuit, control);
  return engine.run();
}

}  // namespace qsim
