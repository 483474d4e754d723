#pragma once
// The interface between the transient solver and everything it solves for.
// A device declares its unknowns, its constant stamps and the places of the
// Jacobian values it rewrites at every iteration once (Structure); the
// solver then asks it for residual terms and values at every iterate
// (Load), tells it about accepted steps, and asks for breakpoints and for
// the discrete changes it must locate (events).
//
// Sign convention: every row is a residual the solver drives to zero; the
// row of a node sums the flows (current, A; torque, Nm) leaving the node
// through the devices; the row of a branch unknown is the branch equation.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace qsim {

enum class Nature { None, Electrical, Rotational };

struct Unknown {
  std::string name;
  enum class Kind { Node, Branch, Internal } kind;
  Nature nature = Nature::Electrical;
};

struct Stamp {
  int row;
  int column;
  double value;
};

// x_a - x_b, with -1 standing for the reference node.
inline double nodeDifference(const double* x, int a, int b) { return (a >= 0 ? x[a] : 0.0) - (b >= 0 ? x[b] : 0.0); }

// What the devices declare once, before the first step.
class Structure {
 public:
  std::vector<Unknown> unknowns;
  std::vector<Stamp> conductances;  // constant d residual / d x
  std::vector<Stamp> capacitances;  // constant d residual / d xdot
  std::vector<std::pair<int, int>> entries;  // (row, column) of the values loaded at every iteration
  std::vector<double> initial;               // x at time 0 before the consistent start
  std::vector<bool> differential;            // x whose derivative enters some row
  // Unknowns judged by Newton's update test against the largest magnitude
  // in their group rather than their own; -1 for an unknown on its own.
  std::vector<int> scaleGroup;
  int scaleGroups = 0;

  // The unknown of a node; -1 for the reference node 0.
  int node(const std::string& name);
  // The current of a device with a branch equation, as I(name); -1 if none.
  int branch(const std::string& device) const;
  std::vector<std::string> branchNames() const;
  int addBranch(const std::string& device, Nature nature);
  int addInternal(const std::string& name, Nature nature);

  // Stamps and entries touching the reference node are dropped.
  void conductance(int row, int column, double value);
  void capacitance(int row, int column, double value);
  // A two-terminal admittance between nodes a and b (flow a -> b = value * (x_a - x_b)).
  void twoTerminal(std::vector<Stamp>& list, int a, int b, double value);
  // The branch current `branch` leaves node a and enters node b, and the
  // branch row starts with x_a - x_b.
  void incidence(int a, int b, int branch);
  // The nature of a branch between a and b: that of its first node that is
  // not the reference.
  Nature branchNature(int a, int b) const;
  // A place for a value written at every iteration; -1 when row or column
  // is the reference node, which the solver then ignores.
  int entry(int row, int column);
  void markDifferential(int column);
  void setInitial(int unknown, double value);
  double initialValue(int unknown) const { return unknown >= 0 ? initial[static_cast<std::size_t>(unknown)] : 0.0; }

  std::map<std::string, int> nodes;
  std::vector<std::string> nodeOrder;

 private:
  int add(const std::string& name, Unknown::Kind kind, Nature nature);
  std::map<std::string, int> branches_;
};

// One Newton iteration at one time point: the iterate, and where the
// devices write their residual terms and Jacobian values.
struct Load {
  double time = 0.0;
  double step = 0.0;
  double factor = 0.0;  // a of xdot = a * x + history
  double hmin = 0.0;
  int iteration = 0;
  const double* x = nullptr;
  const double* xdot = nullptr;
  const double* history = nullptr;
  double* residual = nullptr;
  double* scale = nullptr;       // the sum of the magnitudes of each row's terms, for its tolerance
  double* matrix = nullptr;      // the Jacobian's values in the solver's order
  const int* place = nullptr;    // entry -> index into matrix
  // Set by a device that limited its own update: the iterate is not converged.
  bool limited = false;
  // Set by a device that asks for the step to be repeated with requestedStep.
  bool stepRequest = false;
  double requestedStep = 0.0;
  long evaluateCalls = 0;

  void add(int row, double term) {
    if (row < 0) return;
    residual[row] += term;
    scale[row] += std::fabs(term);
  }
  void jacobian(int entry, double value) {
    if (entry >= 0) matrix[place[entry]] += value;
  }
};

// An accepted time point.
struct Accepted {
  double time = 0.0;
  const double* x = nullptr;
};

class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }

  // Unknowns, constant stamps, initial values and entries.
  virtual void declare(Structure& structure) = 0;
  // After every device has declared: a second pass for devices that need
  // the others' initial values (the plug-in's Initialize).
  virtual void initialize(Structure&) {}
  // False for a device made of constant stamps alone: it is never loaded.
  virtual bool loads() const { return true; }
  virtual void load(Load&) {}
  // Asked of an iterate x that passes the solver's tolerances: false when x
  // lies beyond the reach of the linearisation the device last loaded, its
  // flow predicted at x differing from the one loaded by more than reltol of
  // the larger plus abstol (an exponential coming down from a forward bias
  // moves one N*VT per iteration, an update that never shrinks).
  virtual bool converged(const double* /*x*/, double /*reltol*/, double /*abstol*/) const { return true; }
  virtual void accept(const Accepted&) {}
  // The first time after `after` at which the device's value or slope
  // jumps; infinity if none.
  virtual double nextBreakpoint(double /*after*/) const { return std::numeric_limits<double>::infinity(); }

  // Two-terminal devices without a branch unknown: the current from their
  // first node through them to the second, at x and in their present state.
  virtual bool hasCurrent() const { return false; }
  virtual double current(const double* /*x*/) const { return 0.0; }

  // True for a device with discrete states.
  virtual bool hasEvents() const { return false; }
  // Discrete states, held through a step and changed only at an accepted
  // point. eventFraction: where in the step from x0 (accepted) to x1 (the
  // converged new point) the state would change, as a fraction in (0, 1]
  // found by interpolation; infinity if it would not.
  virtual double eventFraction(const double* /*x0*/, const double* /*x1*/) const {
    return std::numeric_limits<double>::infinity();
  }
  // Takes the state that x calls for; true if it changed.
  virtual bool switchState(const double* /*x*/) { return false; }
  // The state itself (on or off), for the solver to remember and to set
  // as a guess that switchState then confirms or corrects.
  virtual bool state() const { return false; }
  virtual void setState(bool) {}

  // True for a device with held outputs, which change only at instants of
  // its own (a clock's ticks, a modulator's edges); each such instant is
  // one of its breakpoints, and the solver lands on it.
  virtual bool isClocked() const { return false; }
  // At an accepted point on one of the device's instants: it reads the
  // circuit there. Every clocked device reads before any output changes,
  // so at one instant each one sees the others' outputs as they were.
  virtual void sample(const Accepted&) {}
  // Then its outputs take their new values; true if any changed.
  virtual bool update() { return false; }
  // Writes the new values of its outputs into x where an output fixes an
  // unknown, so that switches see their new control at once.
  virtual void impose(double* /*x*/) const {}

 private:
  std::string name_;
};

}  // namespace qsim
