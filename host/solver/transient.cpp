#include "solver/transient.h"

#include "circuit/unknown_names.h"
#include "solver/sparse_system.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <stdexcept>

namespace qsim {

namespace {

using Clock = std::chrono::steady_clock;

enum class Method { BackwardEuler, Trapezoidal, Gear };

// Step control, in one place. Steps are in seconds; factors are on the step.
struct StepControl {
  static constexpr double kFirstStep = 1e-2;        // the first step, as a fraction of the maximum step
  static constexpr double kStartStep = 1e-9;        // the consistent start's step, as a fraction of the maximum step
  static constexpr double kSafety = 0.9;            // on the step the truncation error allows
  static constexpr double kMaxGrowth = 2.0;         // largest factor from one step to the next
  static constexpr double kMaxShrink = 0.25;        // smallest factor after a truncation-error rejection
  static constexpr double kNewtonCut = 0.125;       // factor after Newton failed
  static constexpr double kSliver = 0.1;            // no step before a breakpoint shorter than this fraction of the one before
  static constexpr double kLanding = 1e-12;         // a step this close to a breakpoint lands on it
  static constexpr double kAtHmin = 1e-9;           // relative margin of "the step is at hmin"
  static constexpr long kHminStreakLimit = 10000;   // steps in a row at hmin after plug-in requests before the run stops
  static constexpr int kReusedFactors = 2;          // Newton iterations after the first that reuse its factors
  static constexpr int kEarlierFactors = 2;         // first iterations of a step on the factors of an earlier one
  static constexpr double kSameFactor = 1e-9;       // relative difference of derivative factors taken as none
  static constexpr int kSettlePasses = 20;          // steps of hmin for the discrete states to agree with the solution
  static constexpr int kSwitchingIterations = 4;    // iterations of a settle step whose iterates may change states
  static constexpr long kEventStreakLimit = 10000;  // steps in a row no longer than eventtol, each ending in a change
  static constexpr long kUnsettledLimit = 1000;     // changes in a row after which the states never agreed
  static constexpr std::size_t kRememberedChanges = 1024;  // changes of states whose followers are remembered
  // Recovery when Newton fails at hmin or at the consistent start: the time
  // point is solved again with a conductance from every electrical node to
  // ground, stepped down from the first to the last by the factor, each
  // solve starting from the one before, then without it.
  static constexpr double kGminFirst = 1e-2;        // S
  static constexpr double kGminLast = 1e-12;        // S
  static constexpr double kGminFactor = 0.1;
};

enum class Outcome { Converged, NewtonFailed, PluginRequest };

struct Attempt {
  Outcome outcome;
  double requestedStep = 0.0;
  std::string reason;
  // False when a residual was not a number at a finite iterate: a source or
  // a device gave it, which no recovery mends.
  bool recoverable = true;
};

// One step being taken: from t to tNew = t + size; landing when it ends on
// a breakpoint.
struct StepPlan {
  double size = 0.0;
  double tNew = 0.0;
  bool landing = false;
};

// The verdict on a converged step.
struct Review {
  bool accept = true;
  double nextStep = 0.0;  // the step to try next
  enum class Cause { None, Truncation, Event } cause = Cause::None;
};

class Engine {
 public:
  Engine(Circuit& circuit, const RunControl& control);
  RunStatistics run();
  StepFloor floor(int repetitions);

 private:
  void buildPattern();
  void setLinearBase(double a);
  bool start();
  StepPlan plan(double t, double h) const;
  void predict(const StepPlan& step);
  bool aimAtChange(double t, StepPlan* step);
  Load loadAt(double t, double h, double a);
  // With switching, the discrete states follow each iterate.
  Attempt solve(double t, double h, double a, bool switching = false);
  void loadDiagonalGmin(Load& load);
  bool devicesConverged() const;
  Attempt recover(double t, double h, const Attempt& failed);
  struct UpdateCheck {
    bool small = true;
    double worst = 0.0;  // the largest update over its tolerance
  };
  UpdateCheck checkUpdate(const double* floor);
  // The largest of the ratios, NaN when one is NaN; and where a ratio is.
  // Not inlined: inside solve() GCC kept the running largest on the stack,
  // a store and a load on every ratio.
  [[gnu::noinline]] static double largestOf(const std::vector<double>& ratios);
  // `each` with every grouped unknown's value replaced by its group's largest.
  void groupLargest(const std::vector<double>& each, std::vector<double>* out);
  static std::size_t indexOf(const std::vector<double>& ratios, double ratio);
  void roundingFloor(const std::vector<double>& scale);
  // slopeFloor_ from the settle factors' floor; settleSlopeFloor() first
  // works that floor out.
  void takeSlopeFloor();
  void settleSlopeFloor();
  Review review(const StepPlan& step);
  void accept(const StepPlan& step);
  void integrationFormula(Method method, double h, double* a);
  double truncationRatio(Method method, double tNew, double h);
  // Over the differential unknowns, with magnitude_ theirs or their group's;
  // `factor` takes the error constant and the power of h.
  double largestTruncation(bool fromSlope, int order, double factor, const std::array<double, 4>& times, double h) const;
  double eventFraction() const;
  bool switchStates();
  // The devices whose states differ from `before` (of events_), each as
  // 2 k + its state, k its place in events_.
  void changesSince(const std::vector<char>& before, std::vector<int>* changes) const;
  void readStates(std::vector<char>* states) const;
  // *settled: the outputs changed and the states agreed with them.
  double tick(double t, bool* settled);
  // Returns the time reached; *agreed is false when the states were still
  // changing after the last pass.
  double settle(double t, bool* agreed);
  void keepSlopesBefore();
  void restart();
  // restart() after a change of states or held outputs; where the settle
  // agreed, the first step is trapezoidal from the derivative it left.
  void restartAfterChange(bool agreed);
  double nextBreakpoint(double after) const;
  void emit(double t);
  void progress(double t, bool final);
  bool atHmin(double step) const { return step <= hmin_ * (1.0 + StepControl::kAtHmin); }

  Circuit& circuit_;
  const RunControl& control_;
  const Netlist& netlist_;
  const Options& options_;
  const Structure& structure_;
  int n_;
  SparseSystem system_;
  std::vector<int> conductancePos_, capacitancePos_, entryPos_;
  std::vector<std::size_t> gminRows_;  // the electrical node voltages, which gmin stepping shunts to ground
  std::vector<int> gminPos_;           // their diagonal entries
  double diagonalGmin_ = 0.0;          // S, while gmin stepping
  // The two kinds of factors kept: a settle step's, over hmin, and a
  // step's, which the steps between two changes share.
  static constexpr int kStepFactors = 0, kSettleFactors = 1;
  // What the step factors in hand were made with: the derivative factor
  // and the discrete states (statesVersion_ then); none after gmin stepping.
  struct StepFactors {
    bool usable = false;
    double a = 0.0;
    long states = 0;
    long made = 0;  // counts the step factors made
  } stepFactors_;
  int slot_ = kStepFactors;  // the factors in use
  long floorOn_ = -1;        // the step factors their floor was worked out on (their `made`), or -1
  long statesVersion_ = 0;  // counts the changes of discrete states
  std::vector<double> base_;
  double baseFactor_ = -1.0;
  std::vector<Device*> loading_;  // devices loaded at every iteration
  std::vector<Device*> events_;   // devices with discrete states
  std::vector<Device*> clocked_;  // devices with held outputs

  std::vector<double> x_, xdot_, history_, residual_, scale_, delta_;
  std::vector<double> residualRatio_, ratio_;  // each row's residual, each unknown's update, over its tolerance
  // Each unknown's magnitude for the update test: the larger of its value
  // before and after the update, or the largest of its scale group's.
  std::vector<double> magnitude_;
  // Each row's scale for the residual test: a plug-in writes the equations
  // of a space vector (the stator's d, q and zero voltages) in the rows of
  // its components, which are judged against the largest of them.
  std::vector<double> rowScale_;
  std::vector<std::pair<std::size_t, std::size_t>> grouped_;  // (unknown, its scale group)
  std::vector<double> groupMagnitude_;
  // The rounding floor of each unknown's update, on either kind of factors.
  std::array<std::vector<double>, 2> floors_;
  bool floorCurrent_ = false;  // the floor is that of the last converged time point
  std::vector<double> absVariable_, absRow_;
  // Accepted points, newest first.
  std::array<std::vector<double>, 3> past_;
  std::array<double, 3> pastTime_{};
  int pastCount_ = 0;
  std::vector<double> pastXdot_;
  double previousStep_ = 0.0;
  bool slopeKnown_ = false;  // pastXdot_ is the derivative at past_[0] after a change of states
  std::vector<double> slopeFloor_;  // the rounding of that derivative
  bool slopeFloorDue_ = false;      // not yet worked out: slopeFloor_ holds zeros
  double settleFactor_ = 0.0;       // the derivative factor of the settle step
  std::vector<double> settleScale_;  // its rows' scales
  std::vector<double> slopeBefore_;  // the slopes of the last two points before the change
  std::vector<double> aimed_;        // the prediction, while aimAtChange tries the slopes before the change

  Method method_ = Method::BackwardEuler;
  double a_ = 0.0;  // the derivative factor of the step being taken
  double hmin_ = 0.0;
  double maxStep_ = 0.0;
  double eventTolerance_ = 0.0;
  double nextBreakpoint_ = 0.0;
  const Device* lastSwitched_ = nullptr;  // the first device that changed state at the last change
  // A change of states (a gate turning a switch off) comes again and again,
  // and so do the changes it leads to (the diode that takes the current
  // over). The settle step starts from the states the last settle after
  // the same change ended in; its iterates confirm them or change them as
  // they would have changed the old ones. Confirmed, the diode costs no
  // second factorisation.
  std::vector<char> settledStates_;  // of events_, as the last settle or the start left them
  std::vector<int> cause_;           // the change the settle step under way follows
  std::vector<char> caused_;         // the states that change left
  std::map<std::vector<int>, std::vector<int>> followers_;  // a change -> the changes that followed it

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
      structure_(circuit.structure),
      n_(static_cast<int>(circuit.unknowns.size())),
      system_(static_cast<int>(circuit.unknowns.size())) {
  const auto n = static_cast<std::size_t>(n_);
  x_ = structure_.initial;
  xdot_.assign(n, 0.0);
  history_.assign(n, 0.0);
  residual_.assign(n, 0.0);
  scale_.assign(n, 0.0);
  delta_.assign(n, 0.0);
  ratio_.assign(n, 0.0);
  residualRatio_.assign(n, 0.0);
  magnitude_.assign(n, 0.0);
  rowScale_.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    if (structure_.scaleGroup[i] >= 0) grouped_.emplace_back(i, static_cast<std::size_t>(structure_.scaleGroup[i]));
  groupMagnitude_.assign(static_cast<std::size_t>(structure_.scaleGroups), 0.0);
  for (auto& floor : floors_) floor.assign(n, 0.0);
  slopeFloor_.assign(n, 0.0);
  slopeBefore_.assign(n, 0.0);
  absVariable_.resize(n);
  absRow_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& unknown = structure_.unknowns[i];
    absVariable_[i] = unknown.kind == Unknown::Kind::Node ? options_.vntol : options_.abstol;
    absRow_[i] = unknown.kind == Unknown::Kind::Branch ? options_.vntol : options_.abstol;
  }
  for (auto& device : circuit.devices) {
    if (device->loads()) loading_.push_back(device.get());
    if (device->hasEvents()) events_.push_back(device.get());
    if (device->isClocked()) clocked_.push_back(device.get());
  }
  const Transient& tran = *netlist_.transient;
  const StepLimits limits = stepLimits(tran, options_);
  maxStep_ = limits.maxStep;
  hmin_ = limits.hmin;
  eventTolerance_ = std::max(options_.eventtol, hmin_);
  buildPattern();
}

void Engine::buildPattern() {
  for (const auto& stamp : structure_.conductances) system_.add(stamp.row, stamp.column);
  for (const auto& stamp : structure_.capacitances) system_.add(stamp.row, stamp.column);
  for (const auto& [row, column] : structure_.entries) system_.add(row, column);
  system_.compress();
  for (const auto& stamp : structure_.conductances) conductancePos_.push_back(system_.position(stamp.row, stamp.column));
  for (const auto& stamp : structure_.capacitances) capacitancePos_.push_back(system_.position(stamp.row, stamp.column));
  for (const auto& [row, column] : structure_.entries) entryPos_.push_back(system_.position(row, column));
  base_.assign(system_.values.size(), 0.0);
  for (std::size_t i = 0; i < structure_.unknowns.size(); ++i) {
    const Unknown& unknown = structure_.unknowns[i];
    if (unknown.kind == Unknown::Kind::Branch || unknown.nature != Nature::Electrical) continue;
    gminRows_.push_back(i);
    gminPos_.push_back(system_.position(static_cast<int>(i), static_cast<int>(i)));
  }
}

void Engine::setLinearBase(double a) {
  if (a == baseFactor_) return;
  std::fill(base_.begin(), base_.end(), 0.0);
  for (std::size_t i = 0; i < conductancePos_.size(); ++i)
    base_[static_cast<std::size_t>(conductancePos_[i])] += structure_.conductances[i].value;
  for (std::size_t i = 0; i < capacitancePos_.size(); ++i)
    base_[static_cast<std::size_t>(capacitancePos_[i])] += a * structure_.capacitances[i].value;
  baseFactor_ = a;
}

// xdot = a * x + history_, with history_ from the accepted points.
void Engine::integrationFormula(Method method, double h, double* a) {
  const auto& xn = past_[0];
  const auto n = static_cast<std::size_t>(n_);
  switch (method) {
    case Method::BackwardEuler:
      *a = 1.0 / h;
      for (std::size_t i = 0; i < n; ++i) history_[i] = -xn[i] / h;
      break;
    case Method::Trapezoidal:
      *a = 2.0 / h;
      for (std::size_t i = 0; i < n; ++i) history_[i] = -*a * xn[i] - pastXdot_[i];
      break;
    case Method::Gear: {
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

Load Engine::loadAt(double t, double h, double a) {
  Load load;
  load.time = t;
  load.step = h;
  load.factor = a;
  load.hmin = hmin_;
  load.x = x_.data();
  load.xdot = xdot_.data();
  load.history = history_.data();
  load.residual = residual_.data();
  load.scale = scale_.data();
  load.place = entryPos_.data();
  return load;
}

// Newton-Raphson at time t with step h and derivative factor a, from x_.
Attempt Engine::solve(double t, double h, double a, bool switching) {
  const auto n = static_cast<std::size_t>(n_);
  circuit_.position.time = t;
  circuit_.position.iterate = x_.data();
  setLinearBase(a);
  const double reltol = options_.reltol;
  double previousUpdate = 0.0;
  bool switched = false;  // the last iterate changed discrete states
  slot_ = switching ? kSettleFactors : kStepFactors;
  system_.select(slot_);
  // A step's Jacobian moves between steps only with the nonlinear parts (a
  // rotor angle, a duty cycle) where the step and the discrete states are
  // the same. Its first iterations then run on the factors of an earlier
  // step; the residual is exact, so they converge to the same solution,
  // and where they have not converged the factors are made anew.
  const bool earlierFactors = !switching && diagonalGmin_ == 0.0 && stepFactors_.usable &&
                              stepFactors_.states == statesVersion_ &&
                              std::fabs(a - stepFactors_.a) <= StepControl::kSameFactor * std::fabs(a);
  const int firstFactored = earlierFactors ? StepControl::kEarlierFactors : 0;
  if (earlierFactors) ++stats_.earlierFactors;
  // On them, the rounding floor worked out at that step serves as well: the
  // rows' magnitudes hardly move between steps either.
  bool floorReady = earlierFactors && floorOn_ == stepFactors_.made;
  Load load = loadAt(t, h, a);
  for (int iteration = 0; iteration < options_.maxNewton; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) xdot_[i] = a * x_[i] + history_[i];
    std::fill(residual_.begin(), residual_.end(), 0.0);
    std::fill(scale_.begin(), scale_.end(), 0.0);
    system_.values = base_;
    load.matrix = system_.values.data();
    load.iteration = iteration;
    load.limited = false;
    load.evaluateCalls = 0;
    for (Device* device : loading_) {
      device->load(load);
      if (load.stepRequest) break;
    }
    stats_.evaluateCalls += load.evaluateCalls;
    ++stats_.newtonIterations;
    if (load.stepRequest) {
      char text[96];
      std::snprintf(text, sizeof text, "a plug-in asked for a step of %.9g s", load.requestedStep);
      return {Outcome::PluginRequest, load.requestedStep, text};
    }
    if (diagonalGmin_ > 0.0) loadDiagonalGmin(load);

    // The constant stamps. A derivative term's rounding grows with a * x
    // and with the history, not with its own small value: both go into the
    // row's scale.
    for (const auto& s : structure_.conductances) load.add(s.row, s.value * x_[static_cast<std::size_t>(s.column)]);
    for (const auto& s : structure_.capacitances) {
      const auto c = static_cast<std::size_t>(s.column);
      load.add(s.row, s.value * xdot_[c]);
      scale_[static_cast<std::size_t>(s.row)] += std::fabs(s.value) * (std::fabs(a * x_[c]) + std::fabs(history_[c]));
    }

    // The ratios first, then the largest, each in a loop without branches;
    // where the largest is, only for a message.
    groupLargest(scale_, &rowScale_);
    for (std::size_t i = 0; i < n; ++i)
      residualRatio_[i] = std::fabs(residual_[i]) / (reltol * rowScale_[i] + absRow_[i]);
    const double worstRatio = largestOf(residualRatio_);
    if (std::isnan(worstRatio))
      return {Outcome::NewtonFailed, 0.0,
              "the residual of the row of " + structure_.unknowns[indexOf(residualRatio_, worstRatio)].name +
                  " is not a number",
              !std::all_of(x_.begin(), x_.end(), [](double v) { return std::isfinite(v); })};
    const bool residualSmall = worstRatio <= 1.0;

    // In a settle step, an iterate that a Newton step in the states it left
    // unchanged produced, with its residual within tolerance, is the
    // solution: devices in fixed states are mostly linear over hmin, and the
    // confirming solve is spared.
    if (switching && iteration > 0 && !switched && residualSmall && !load.limited && devicesConverged()) {
      floorCurrent_ = false;
      return {Outcome::Converged, 0.0, ""};
    }

    for (std::size_t i = 0; i < n; ++i) delta_[i] = -residual_[i];
    int singular = -1;
    // Within a time point the Jacobian hardly moves: the factors of the
    // first iteration serve the next ones (the residual is always exact, so
    // the iteration still converges to the true solution). Not so where a
    // device limited its update: its slope may have changed by decades.
    const bool refactor = iteration == firstFactored || iteration > firstFactored + StepControl::kReusedFactors ||
                          load.limited || switched;
    if (refactor && !switching) stepFactors_ = {diagonalGmin_ == 0.0, a, statesVersion_, stepFactors_.made + 1};
    if (!system_.solve(delta_, &singular, refactor, &stats_)) {
      return {Outcome::NewtonFailed, 0.0, "the matrix is singular at " + unknownName(circuit_, singular)};
    }
    for (std::size_t i = 0; i < n; ++i) x_[i] += delta_[i];
    // An update within reach of rounding is no sign of a missing iteration:
    // an unknown that is zero in exact arithmetic (a torque or a zero-
    // sequence voltage balanced by larger terms) moves by the rounding of
    // the rows that define it, which can exceed any absolute tolerance.
    // That floor is only worked out when the update alone stands in the way,
    // once per time point: the rows' magnitudes hardly move between
    // iterations.
    const double* floor = floors_[static_cast<std::size_t>(slot_)].data();
    UpdateCheck update = checkUpdate(floorReady ? floor : nullptr);
    if (residualSmall && !update.small && !load.limited && !floorReady) {
      roundingFloor(scale_);
      floorReady = true;
      update = checkUpdate(floor);
    }
    const bool updateSmall = update.small;
    const double worstUpdate = update.worst;
    // With the residual within tolerance, an update that no longer shrinks
    // is rounding the floor above missed (terms inside a plug-in that the
    // host never sees). Only after a Newton step with factors of its own
    // matrix: with reused factors an update shrinks only linearly, and one
    // that shrank slowly would pass for rounding.
    const bool atRounding = refactor && iteration >= 2 && worstUpdate > 0.25 * previousUpdate;
    previousUpdate = worstUpdate;
    // In a settle step the discrete states follow each iterate: the
    // freewheeling diode takes over in the same step as the switch that
    // hands it the current opens, and the next iteration refactors.
    switched = switching && iteration < StepControl::kSwitchingIterations && switchStates();
    if (switched) ++stats_.events;
    if (residualSmall && (updateSmall || atRounding) && !load.limited && !switched && devicesConverged()) {
      for (std::size_t i = 0; i < n; ++i) xdot_[i] = a * x_[i] + history_[i];
      floorCurrent_ = floorReady;
      return {Outcome::Converged, 0.0, ""};
    }
    if (iteration + 1 == options_.maxNewton) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "no convergence after %d Newton iterations: largest residual in the row of %s (%.3g of its "
                    "tolerance), largest update of %s (%.3g of its tolerance)",
                    options_.maxNewton,
                    unknownName(circuit_, static_cast<int>(indexOf(residualRatio_, worstRatio))).c_str(), worstRatio,
                    unknownName(circuit_, static_cast<int>(indexOf(ratio_, worstUpdate))).c_str(), worstUpdate);
      return {Outcome::NewtonFailed, 0.0, text};
    }
  }
  return {Outcome::NewtonFailed, 0.0, "no convergence"};
}

// The devices' own test of the updated iterate, as SPICE's noncon after
// its node test.
bool Engine::devicesConverged() const {
  for (const Device* device : loading_)
    if (!device->converged(x_.data(), options_.reltol, options_.abstol)) return false;
  return true;
}

// A conductance diagonalGmin_ from every electrical node to ground.
void Engine::loadDiagonalGmin(Load& load) {
  for (std::size_t k = 0; k < gminRows_.size(); ++k) {
    load.add(static_cast<int>(gminRows_[k]), diagonalGmin_ * x_[gminRows_[k]]);
    system_.values[static_cast<std::size_t>(gminPos_[k])] += diagonalGmin_;
  }
}

// Newton failed at hmin or at the consistent start: gmin stepping at the
// same time point, as SPICE does for an operating point. Each solve starts
// from the solution with the larger conductance; the last one has none. The
// failure stands when a stage fails.
Attempt Engine::recover(double t, double h, const Attempt& failed) {
  if (!failed.recoverable) return failed;
  x_ = past_[0];
  Attempt attempt = failed;
  for (double g = StepControl::kGminFirst; g >= StepControl::kGminLast * (1.0 - 1e-9); g *= StepControl::kGminFactor) {
    diagonalGmin_ = g;
    attempt = solve(t, h, a_);
    if (attempt.outcome != Outcome::Converged) break;
  }
  diagonalGmin_ = 0.0;
  if (attempt.outcome == Outcome::Converged) attempt = solve(t, h, a_);
  if (attempt.outcome == Outcome::Converged) ++stats_.recoveries;
  return attempt.outcome == Outcome::Converged ? attempt : failed;
}

// Each update against its tolerance, the unknown's rounding floor added
// when given. x_ holds the updated iterate, delta_ the update.
Engine::UpdateCheck Engine::checkUpdate(const double* floor) {
  const double reltol = options_.reltol;
  for (std::size_t i = 0; i < x_.size(); ++i) magnitude_[i] = std::max(std::fabs(x_[i] - delta_[i]), std::fabs(x_[i]));
  groupLargest(magnitude_, &magnitude_);
  for (std::size_t i = 0; i < x_.size(); ++i) {
    const double tolerance = reltol * magnitude_[i] + absVariable_[i] + (floor != nullptr ? floor[i] : 0.0);
    ratio_[i] = std::fabs(delta_[i]) / tolerance;
  }
  const double worst = largestOf(ratio_);
  return {worst <= 1.0, worst};
}

void Engine::groupLargest(const std::vector<double>& each, std::vector<double>* out) {
  if (out != &each) *out = each;
  if (grouped_.empty()) return;
  std::fill(groupMagnitude_.begin(), groupMagnitude_.end(), 0.0);
  for (const auto& [unknown, group] : grouped_) groupMagnitude_[group] = std::max(groupMagnitude_[group], each[unknown]);
  for (const auto& [unknown, group] : grouped_) (*out)[unknown] = groupMagnitude_[group];
}

double Engine::largestOf(const std::vector<double>& ratios) {
  double largest = 0.0;
  bool unordered = false;
  for (const double ratio : ratios) {
    largest = ratio > largest ? ratio : largest;
    unordered = unordered || std::isnan(ratio);
  }
  return unordered ? std::numeric_limits<double>::quiet_NaN() : largest;
}

std::size_t Engine::indexOf(const std::vector<double>& ratios, double ratio) {
  for (std::size_t i = 0; i < ratios.size(); ++i)
    if (ratios[i] == ratio || (std::isnan(ratio) && std::isnan(ratios[i]))) return i;
  return 0;
}

// How far rounding alone moves each unknown: a few units in the last place
// of every row's term magnitudes (scale_, summed while loading), carried
// through the Jacobian factored for this iteration. A row of large terms
// that cancel (a flow balance, a * x against the history) thus hands its
// rounding to the unknowns that it defines, directly or through a chain of
// rows, in their own units. Two paths of opposite sign may cancel: the
// floor then falls short of the rounding, never beyond it.
void Engine::roundingFloor(const std::vector<double>& scale) {
  constexpr double kUlps = 4.0;
  const double unit = kUlps * std::numeric_limits<double>::epsilon();
  std::vector<double>& floor = floors_[static_cast<std::size_t>(slot_)];
  for (std::size_t i = 0; i < floor.size(); ++i) floor[i] = unit * scale[i];
  int singular = -1;
  const bool solved = system_.solve(floor, &singular, false, &stats_);
  for (double& value : floor) value = solved ? std::fabs(value) : 0.0;
  if (slot_ == kStepFactors) floorOn_ = solved ? stepFactors_.made : -1;
}

void Engine::takeSlopeFloor() {
  const std::vector<double>& floor = floors_[kSettleFactors];
  for (std::size_t i = 0; i < slopeFloor_.size(); ++i) slopeFloor_[i] = settleFactor_ * floor[i];
}

void Engine::settleSlopeFloor() {
  slopeFloorDue_ = false;
  const int slot = slot_;
  slot_ = kSettleFactors;
  system_.select(slot_);
  roundingFloor(settleScale_);
  slot_ = slot;
  system_.select(slot_);
  takeSlopeFloor();
}

// Largest ratio of the estimated local truncation error to its tolerance
// over the variables whose derivatives enter the equations; 0 when the
// history is too short for an estimate.
double Engine::truncationRatio(Method method, double tNew, double h) {
  const int order = method == Method::BackwardEuler ? 1 : 2;
  // The first step after a change of states: the settle steps left the
  // derivative that follows the change in pastXdot_, good to slopeFloor_
  // (their rounding over hmin), and the divided difference takes the
  // accepted point twice, with that slope. It measures the second
  // derivative, as for backward Euler: for the trapezoidal step that takes
  // it, a bound on the side of caution.
  const bool fromSlope = pastCount_ == 1 && slopeKnown_;
  if (pastCount_ < order + 1 && !fromSlope) return 0.0;
  const double t0 = tNew, t1 = pastTime_[0], t2 = pastTime_[1], t3 = pastTime_[2];
  const double constant = method == Method::BackwardEuler ? 1.0 : method == Method::Trapezoidal ? 0.5 : 4.0 / 3.0;
  const double hPower = order == 1 ? h * h : h * h * h;
  const auto n = static_cast<std::size_t>(n_);
  // A space vector's components are integrated to reltol of its magnitude,
  // as Newton's update test judges them.
  for (std::size_t i = 0; i < n; ++i) magnitude_[i] = std::max(std::fabs(x_[i]), std::fabs(past_[0][i]));
  groupLargest(magnitude_, &magnitude_);
  const double worst = largestTruncation(fromSlope, order, constant * hPower, {t0, t1, t2, t3}, h);
  // The settle step's rounding only lowers the estimate: it is worked out
  // where the estimate without it would hold the next step below the
  // largest growth, so that verdict and next step are as with it.
  const double fullGrowth = std::pow(StepControl::kSafety / StepControl::kMaxGrowth, order + 1);
  if (!(worst > fullGrowth && fromSlope && slopeFloorDue_)) return worst;
  settleSlopeFloor();
  return largestTruncation(fromSlope, order, constant * hPower, {t0, t1, t2, t3}, h);
}

double Engine::largestTruncation(bool fromSlope, int order, double factor, const std::array<double, 4>& times,
                                 double h) const {
  const auto [t0, t1, t2, t3] = times;
  double worst = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n_); ++i) {
    if (!structure_.differential[i]) continue;
    const double x0 = x_[i], x1 = past_[0][i], x2 = past_[1][i];
    const double d01 = (x0 - x1) / (t0 - t1);
    double error = 0.0;
    if (fromSlope) {
      error = h * h * std::max(std::fabs(d01 - pastXdot_[i]) - slopeFloor_[i], 0.0) / (t0 - t1);
    } else {
      const double d12 = (x1 - x2) / (t1 - t2);
      const double dd012 = (d01 - d12) / (t0 - t2);
      double derivative = dd012;
      if (order == 2) {
        const double x3 = past_[2][i];
        const double d23 = (x2 - x3) / (t2 - t3);
        const double dd123 = (d12 - d23) / (t1 - t3);
        derivative = (dd012 - dd123) / (t0 - t3);
      }
      error = factor * std::fabs(derivative);
    }
    const double tolerance = options_.trtol * (options_.reltol * magnitude_[i] + absVariable_[i]);
    worst = std::max(worst, error / tolerance);
  }
  return worst;
}

double Engine::eventFraction() const {
  double earliest = std::numeric_limits<double>::infinity();
  for (const Device* device : events_) earliest = std::min(earliest, device->eventFraction(past_[0].data(), x_.data()));
  return earliest;
}

bool Engine::switchStates() {
  bool changed = false;
  for (Device* device : events_) {
    if (!device->switchState(x_.data())) continue;
    if (!changed) lastSwitched_ = device;
    changed = true;
  }
  if (changed) ++statesVersion_;
  return changed;
}

void Engine::changesSince(const std::vector<char>& before, std::vector<int>* changes) const {
  changes->clear();
  for (std::size_t k = 0; k < events_.size(); ++k) {
    const bool on = events_[k]->state();
    if (on != (before[k] != 0)) changes->push_back(2 * static_cast<int>(k) + (on ? 1 : 0));
  }
}

void Engine::readStates(std::vector<char>* states) const {
  states->resize(events_.size());
  for (std::size_t k = 0; k < events_.size(); ++k) (*states)[k] = events_[k]->state() ? 1 : 0;
}

double Engine::nextBreakpoint(double after) const {
  double next = netlist_.transient->stop;
  if (netlist_.transient->start > after) next = std::min(next, netlist_.transient->start);
  for (const auto& device : circuit_.devices) next = std::min(next, device->nextBreakpoint(after));
  return next;
}

// After a change of discrete states at t: a backward-Euler step of hmin
// lets the algebraic unknowns follow the new states while the differential
// ones stay put, and the states follow them, until both agree. Without this
// a diode would turn on only one located step after the switch that hands
// it the current, and in that step the inductor's current would drive its
// blocking resistance to kilovolts. Within a settle step the states follow
// Newton's iterates (solve with switching), so one step usually ends with
// states and solution agreeing; each step is accepted and written. The
// first iterate takes the states that the same change settled in last time
// (followers_).
double Engine::settle(double t, bool* agreed) {
  const double h = hmin_;
  *agreed = false;
  changesSince(settledStates_, &cause_);
  readStates(&caused_);
  if (!(t + h < netlist_.transient->stop)) {
    settledStates_ = caused_;
    return t;
  }
  if (const auto known = followers_.find(cause_); known != followers_.end() && !cause_.empty()) {
    bool guessed = false;
    for (const int change : known->second) {
      Device* device = events_[static_cast<std::size_t>(change / 2)];
      const bool on = change % 2 != 0;
      guessed = guessed || device->state() != on;
      device->setState(on);
    }
    if (guessed) {
      ++stats_.events;
      ++statesVersion_;
    }
  }
  for (int pass = 0; pass < StepControl::kSettlePasses; ++pass) {
    x_ = past_[0];
    integrationFormula(Method::BackwardEuler, h, &a_);
    if (solve(t + h, h, a_, true).outcome != Outcome::Converged) break;
    accept({h, t + h, false});
    t += h;
    if (t >= netlist_.transient->start) emit(t);
    const bool changed = switchStates();
    if (!changed) {
      *agreed = true;
      // The derivative this step leaves is a difference over hmin: the
      // rounding of the unknowns, divided by hmin. Worked out when a
      // truncation test needs it, on this step's factors and row scales.
      settleFactor_ = a_;
      slopeFloorDue_ = !floorCurrent_;
      if (slopeFloorDue_) {
        settleScale_ = scale_;
        std::fill(slopeFloor_.begin(), slopeFloor_.end(), 0.0);
      } else {
        takeSlopeFloor();
      }
      break;
    }
    ++stats_.events;
  }
  if (*agreed && !cause_.empty()) {
    if (followers_.size() >= StepControl::kRememberedChanges) followers_.clear();
    changesSince(caused_, &followers_[cause_]);
  }
  readStates(&settledStates_);
  return t;
}

// At a breakpoint t: every clocked device reads the accepted point before
// any output changes; then the outputs change, the switches take the
// states their new controls call for, and the circuit and its discrete
// states settle on them as after an event. Returns the time reached.
double Engine::tick(double t, bool* settled) {
  *settled = false;
  if (clocked_.empty()) return t;
  const Accepted point{t, x_.data()};
  for (Device* device : clocked_) device->sample(point);
  bool changed = false;
  for (Device* device : clocked_) changed = device->update() || changed;
  if (!changed) return t;
  ++stats_.heldChanges;
  keepSlopesBefore();
  for (const Device* device : clocked_) device->impose(x_.data());
  if (switchStates()) ++stats_.events;
  return settle(t, settled);
}

void Engine::keepSlopesBefore() {
  const double span = pastTime_[0] - pastTime_[1];
  for (std::size_t i = 0; i < slopeBefore_.size(); ++i)
    slopeBefore_[i] = pastCount_ >= 2 ? (past_[0][i] - past_[1][i]) / span : 0.0;
}

// The first order again, as after a discontinuity: the slopes of the
// history no longer hold.
void Engine::restart() {
  method_ = Method::BackwardEuler;
  past_[1] = past_[0];
  pastCount_ = 1;
  slopeKnown_ = false;
}

void Engine::restartAfterChange(bool agreed) {
  restart();
  slopeKnown_ = agreed;
  if (agreed) method_ = Method::Trapezoidal;
}

// A consistent start: one backward-Euler step far below every time scale
// of the run settles the algebraic unknowns while the states stay put; the
// discrete states then follow the solution until both agree.
bool Engine::start() {
  const double h0 = std::min(hmin_, StepControl::kStartStep * maxStep_);
  past_[0] = x_;
  pastCount_ = 1;
  Attempt attempt{Outcome::Converged, 0.0, ""};
  for (int pass = 0; pass < StepControl::kSettlePasses; ++pass) {
    integrationFormula(Method::BackwardEuler, h0, &a_);
    attempt = solve(0.0, h0, a_);
    if (attempt.outcome == Outcome::NewtonFailed) attempt = recover(0.0, h0, attempt);
    if (attempt.outcome != Outcome::Converged || !switchStates()) break;
  }
  if (attempt.outcome != Outcome::Converged) {
    stats_.failure = "no consistent start at t = 0: " + attempt.reason;
    return false;
  }
  pastCount_ = 0;
  accept({0.0, 0.0, false});
  readStates(&settledStates_);
  return true;
}

StepPlan Engine::plan(double t, double h) const {
  StepPlan step;
  step.size = std::min(h, maxStep_);
  const double target = nextBreakpoint_;
  const double remaining = target - t;
  if (step.size >= remaining * (1.0 - StepControl::kLanding)) {
    step.size = remaining;
    step.landing = true;
  } else if (remaining - step.size < StepControl::kSliver * step.size) {
    step.size = remaining / 2.0;  // no sliver of a step before the breakpoint
  }
  step.tNew = step.landing ? target : t + step.size;
  return step;
}

// Starting guess: the parabola through the last three points, or the line
// through the last two while the history is that short. Over a step h a
// line misses a sine of angular frequency w by up to (h w)^2 / 2 of its
// amplitude, the parabola by (h w)^3 / 6: at 200 steps a period 4.5e-4
// against 4.5e-6, and with the parabola Newton's first update passes
// reltol at most points. After a change the differential unknowns go on
// with the derivative the settle step left; the algebraic ones with their
// slopes before the change (a rotor angle, a current that did not jump),
// which a jump (a switched node) only makes no worse than holding them.
void Engine::predict(const StepPlan& step) {
  x_ = past_[0];
  if (pastCount_ >= 3 && method_ != Method::BackwardEuler) {
    const double t0 = pastTime_[0], t1 = pastTime_[1], t2 = pastTime_[2], t = t0 + step.size;
    const double l0 = (t - t1) * (t - t2) / ((t0 - t1) * (t0 - t2));
    const double l1 = (t - t0) * (t - t2) / ((t1 - t0) * (t1 - t2));
    const double l2 = (t - t0) * (t - t1) / ((t2 - t0) * (t2 - t1));
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] = l0 * past_[0][i] + l1 * past_[1][i] + l2 * past_[2][i];
  } else if (pastCount_ >= 2 && method_ != Method::BackwardEuler) {
    const double ratio = step.size / (pastTime_[0] - pastTime_[1]);
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] += ratio * (past_[0][i] - past_[1][i]);
  } else if (pastCount_ == 1 && slopeKnown_) {
    for (std::size_t i = 0; i < x_.size(); ++i)
      x_[i] += step.size * (structure_.differential[i] ? pastXdot_[i] : slopeBefore_[i]);
  }
  integrationFormula(method_, step.size, &a_);
}

// A change of states that the predicted point already shows: the step is
// shortened to end half an eventtol after the crossing found between the
// accepted point and the prediction, as review() would cut it after the
// solve. Where the prediction holds, no converged step is thrown away to
// locate the change; where it does not, review() still cuts. Only for a
// crossing inside the step.
bool Engine::aimAtChange(double t, StepPlan* step) {
  const bool extrapolated = pastCount_ >= 2 && method_ != Method::BackwardEuler;
  // Right after a change the crossings are looked for along the slopes of
  // the two points before it. Quantities that jumped there (the node a
  // switch moved) had flat slopes before it and predict nothing; the
  // controls of the next switches, continuous, keep theirs.
  const bool afterChange = pastCount_ == 1 && slopeKnown_;
  if (!extrapolated && !afterChange) return false;
  if (afterChange) {
    aimed_ = x_;
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] = past_[0][i] + step->size * slopeBefore_[i];
  }
  const double fraction = eventFraction();
  if (afterChange) x_.swap(aimed_);
  if (!(fraction > 0.0 && fraction < 1.0) || (1.0 - fraction) * step->size <= eventTolerance_) return false;
  const double size = std::max(fraction * step->size + 0.5 * eventTolerance_, hmin_);
  if (!(size < step->size)) return false;
  *step = {size, t + size, false};
  predict(*step);
  return true;
}

// A discrete change inside the step is moved to within the event tolerance
// after its crossing, found by interpolation between the accepted point and
// the new one; then the truncation error decides.
Review Engine::review(const StepPlan& step) {
  Review verdict;
  const double fraction = eventFraction();
  if (fraction < 1.0 && (1.0 - fraction) * step.size > eventTolerance_ && !atHmin(step.size)) {
    verdict.accept = false;
    verdict.cause = Review::Cause::Event;
    verdict.nextStep = std::max(std::max(fraction, 0.0) * step.size + 0.5 * eventTolerance_, hmin_);
    return verdict;
  }
  const int order = method_ == Method::BackwardEuler ? 1 : 2;
  const double ratio = truncationRatio(method_, step.tNew, step.size);
  const double factor = ratio > 0.0 ? std::clamp(StepControl::kSafety * std::pow(ratio, -1.0 / (order + 1)),
                                                 StepControl::kMaxShrink, StepControl::kMaxGrowth)
                                    : StepControl::kMaxGrowth;
  verdict.nextStep = step.size * factor;
  if (ratio > 1.0 && !atHmin(step.size)) {
    verdict.accept = false;
    verdict.cause = Review::Cause::Truncation;
    verdict.nextStep = std::max(verdict.nextStep, hmin_);
  }
  return verdict;
}

void Engine::accept(const StepPlan& step) {
  for (const auto& device : circuit_.devices) device->accept({step.tNew, x_.data()});
  std::rotate(past_.rbegin(), past_.rbegin() + 1, past_.rend());
  std::rotate(pastTime_.rbegin(), pastTime_.rbegin() + 1, pastTime_.rend());
  past_[0] = x_;
  pastTime_[0] = step.tNew;
  pastXdot_ = xdot_;
  pastCount_ = std::min(pastCount_ + 1, 3);
  previousStep_ = step.size;
}

void Engine::emit(double t) {
  if (!control_.sink) return;
  signalValues_.resize(circuit_.signals.size());
  for (std::size_t s = 0; s < circuit_.signals.size(); ++s) {
    const auto& signal = circuit_.signals[s];
    signalValues_[s] = signal.unknown >= 0   ? x_[static_cast<std::size_t>(signal.unknown)]
                       : signal.device     ? signal.device->current(x_.data())
                       : signal.expression ? signal.expression->value(t, x_.data())
                                       : circuit_.instances[static_cast<std::size_t>(signal.instance)]->plugin().getOutput(signal.output);
  }
  control_.sink(t, signalValues_);
}

void Engine::progress(double t, bool final) {
  if (!control_.progress) return;
  const auto now = Clock::now();
  if (!final && now - lastProgress_ < std::chrono::milliseconds(100)) return;
  lastProgress_ = now;
  const double fraction = std::clamp(t / netlist_.transient->stop, 0.0, 1.0);
  constexpr int kWidth = 40;
  const int filled = static_cast<int>(fraction * kWidth);
  std::printf("\r[%.*s%*s] %3d%%  t = %-10.4g s", filled, "########################################", kWidth - filled,
              "", static_cast<int>(fraction * 100.0), t);
  if (final) std::printf("\r%*s\r", kWidth + 30, "");
  std::fflush(stdout);
}

RunStatistics Engine::run() {
  started_ = Clock::now();
  const Transient& tran = *netlist_.transient;
  stats_.hmin = hmin_;
  stats_.maxStep = maxStep_;
  auto finish = [&](double t) {
    progress(t, true);
    stats_.finalTime = t;
    stats_.wallSeconds = std::chrono::duration<double>(Clock::now() - started_).count();
    return stats_;
  };
  if (!start()) return finish(0.0);
  if (tran.start <= 0.0) emit(0.0);

  double t = 0.0;
  try {
    bool settled = false;
    t = tick(0.0, &settled);
  } catch (const PluginError& error) {  // a controller's step failed
    stats_.failure = error.what();
    return finish(0.0);
  }
  double h = StepControl::kFirstStep * maxStep_;
  nextBreakpoint_ = nextBreakpoint(t > 0.0 ? t + 0.5 * hmin_ : 0.0);
  long hminStreak = 0;
  long eventStreak = 0;
  long unsettled = 0;
  double cutSince = 0.0;  // the largest step cut to locate a change since the last accepted one
  bool requestedSinceAccept = false;
  double allowed = h;
  const Method preferred = options_.method == Options::Method::Gear ? Method::Gear : Method::Trapezoidal;
  method_ = Method::BackwardEuler;
  while (t < tran.stop) {
    StepPlan step = plan(t, h);
    // The step that the truncation error allows, before a breakpoint cut
    // it short: the step to go on with after the breakpoint.
    if (!step.landing || h > step.size) allowed = h;
    predict(step);
    const double planned = step.size;
    if (aimAtChange(t, &step)) cutSince = std::max(cutSince, planned);
    Attempt attempt = solve(step.tNew, step.size, a_);
    if (attempt.outcome == Outcome::NewtonFailed && atHmin(step.size)) attempt = recover(step.tNew, step.size, attempt);

    if (attempt.outcome == Outcome::PluginRequest) {
      ++stats_.rejectedPlugin;
      requestedSinceAccept = true;
      double next = attempt.requestedStep;
      if (!(next < step.size) || !(next > 0.0)) next = step.size / 2.0;
      h = std::max(next, hmin_);
      method_ = Method::BackwardEuler;
      continue;
    }
    if (attempt.outcome == Outcome::NewtonFailed) {
      ++stats_.rejectedNewton;
      if (atHmin(step.size)) {
        char text[200];
        std::snprintf(text, sizeof text, "at t = %.9g s with the step at hmin = %.3g s: ", step.tNew, hmin_);
        stats_.failure = text + attempt.reason;
        break;
      }
      h = std::max(step.size * StepControl::kNewtonCut, hmin_);
      method_ = Method::BackwardEuler;
      continue;
    }
    const Review verdict = review(step);
    if (!verdict.accept) {
      ++(verdict.cause == Review::Cause::Event ? stats_.rejectedEvent : stats_.rejectedTruncation);
      if (verdict.cause == Review::Cause::Event) cutSince = std::max(cutSince, step.size);
      h = verdict.nextStep;
      continue;
    }

    ++stats_.accepted;
    if (atHmin(step.size)) {
      ++stats_.acceptedAtHmin;
      // Event location ends at hmin after a few steps; a plug-in that asks
      // for a smaller step at every step from there on would stall the run.
      if (requestedSinceAccept && ++hminStreak > StepControl::kHminStreakLimit) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "at t = %.12g s: no progress, %ld steps in a row at hmin = %.3g s, each after a request of "
                      "the plug-in for a smaller step (an element switching back and forth?)",
                      step.tNew, hminStreak, hmin_);
        stats_.failure = text;
        break;
      }
    }
    if (!requestedSinceAccept) hminStreak = 0;
    requestedSinceAccept = false;
    accept(step);
    t = step.tNew;
    if (t >= tran.start) emit(t);
    const double cutFrom = cutSince;
    cutSince = 0.0;
    progress(t, false);
    if (control_.keepGoing && !control_.keepGoing()) {
      stats_.stopped = true;
      break;
    }
    h = verdict.nextStep;
    method_ = preferred;
    const bool restarted = switchStates();
    if (restarted) {
      ++stats_.events;
      keepSlopesBefore();
      bool agreed = false;
      t = settle(t, &agreed);
      // A state that flips back and forth at one instant, or within
      // eventtol after every step, would stall the run.
      eventStreak = step.size <= eventTolerance_ ? eventStreak + 1 : 0;
      unsettled = agreed ? 0 : unsettled + 1;
      if (eventStreak > StepControl::kEventStreakLimit || unsettled > StepControl::kUnsettledLimit) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "at t = %.12g s: no progress, %s switches back and forth (does its control depend on its own "
                      "state without hysteresis?)",
                      t, lastSwitched_->name().c_str());
        stats_.failure = text;
        break;
      }
      // Where the states agreed, the settle steps left the derivative that
      // follows the change: the first step is then trapezoidal, of second
      // order like the steps after it (a backward-Euler step there, repeated
      // at every edge, adds up: the energy of the switched drive over 60 ms
      // balanced ten times worse), and it restarts from the step in use
      // before the cut that located the change, not from the cut one; its
      // truncation error, estimated with that derivative, decides whether
      // it holds.
      restartAfterChange(agreed);
      h = std::max(step.size, cutFrom);
    } else {
      eventStreak = 0;
      unsettled = 0;
    }
    if (step.landing) {
      if (t >= tran.stop) break;
      bool settled = false;
      try {
        t = tick(t, &settled);
      } catch (const PluginError& error) {
        stats_.failure = error.what();
        break;
      }
      nextBreakpoint_ = nextBreakpoint(t + 0.5 * hmin_);
      // The sources' slopes may jump here: start afresh with backward Euler,
      // unless a change of states or held outputs just did, from the
      // derivative after it (trapezoidal, as after an event); either at the
      // step the smooth stretch before the breakpoint allowed.
      if (settled)
        restartAfterChange(true);
      else if (!restarted)
        restart();
      h = std::max(h, allowed);
    }
  }
  return finish(t);
}

// The floor of a step's cost: the refactorisation and solve on this
// circuit's matrix, and one Evaluate of every instance, each timed alone.
StepFloor Engine::floor(int repetitions) {
  StepFloor result;
  if (!start()) return result;
  integrationFormula(Method::BackwardEuler, maxStep_, &a_);
  (void)solve(maxStep_, maxStep_, a_);
  const std::vector<double> values = system_.values;
  std::vector<double> rhs(static_cast<std::size_t>(n_));
  int singular = -1;
  RunStatistics counts;
  // Processor time: the machine may be shared, and the run is set against
  // this floor by its own processor time.
  auto seconds = [&](auto&& work) {
    const std::clock_t begin = std::clock();
    for (int k = 0; k < repetitions; ++k) work();
    return static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC / repetitions;
  };
  result.refactorAndSolve = seconds([&] {
    system_.values = values;
    system_.forgetFactored();
    std::fill(rhs.begin(), rhs.end(), 1.0);
    system_.solve(rhs, &singular, true, &counts);
  });
  result.solve = seconds([&] {
    std::fill(rhs.begin(), rhs.end(), 1.0);
    system_.solve(rhs, &singular, false, &counts);
  });
  Load load = loadAt(maxStep_, maxStep_, a_);
  load.matrix = system_.values.data();
  result.evaluate = seconds([&] {
    for (PluginDevice* device : circuit_.instances) device->load(load);
  });
  if (!circuit_.instances.empty()) result.evaluate /= static_cast<double>(circuit_.instances.size());
  return result;
}

}  // namespace

RunStatistics runTransient(Circuit& circuit, const RunControl& control) {
  Engine engine(circuit, control);
  return engine.run();
}

StepFloor measureStepFloor(Circuit& circuit, int repetitions) {
  Engine engine(circuit, RunControl{});
  return engine.floor(repetitions);
}

}  // namespace qsim
