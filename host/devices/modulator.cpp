// A carrier-based modulator for two-level inverter legs: one leg (GH GL,
// M=) or three (GAH GAL GBH GBL GCH GCL, MA= MB= MC=). Its carrier is a
// triangle of FREQ rising from 0 at the valleys TD + k/FREQ to 1 at the
// peaks half a period later; the ideal high-side signal u of a leg is on
// while the carrier is below the leg's duty cycle d. The inputs m are read
// at the valleys (UPDATE=1) or at the valleys and peaks (UPDATE=2), before
// any clocked output changes there, and give d = (1 + m)/2 (SINE) or
// d = (1 + m - (max m + min m)/2)/2 (SVM), clamped to [0, 1].
//
// Every edge of u follows from the loaded duty in closed form. The high
// gate is on once u has been on for DEAD, the low gate once u has been off
// for DEAD: each turns off with the edge of u that ends its state and on
// DEAD after the edge that starts it, and a pulse of u no longer than DEAD
// never reaches the gate it would turn on. (Where no pulse is that short,
// H = u(t) AND u(t - DEAD) and L = NOT u(t) AND NOT u(t - DEAD).) Every
// edge of u, and the same plus DEAD, is a breakpoint: the solver lands on
// it and the gates change there. Before the first valley both gates are
// off.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/held_outputs.h"
#include "devices/source_value.h"

namespace qsim {

namespace {

// The state of u: none before the first valley, where neither gate is on.
enum class Level : signed char { None, Off, On };

struct Edge {
  double time;     // s, where u takes `level`
  double delayed;  // time + DEAD, where the gate of `level` turns on
  Level level;
};

// The edges of one leg's u that the gates still need: the last one by the
// latest sample and those after it.
class LegSignal {
 public:
  // u takes `level` at `time`; not before the last edge.
  void set(double time, double dead, Level level) {
    if (level != (edges_.empty() ? Level::None : edges_.back().level)) edges_.push_back({time, time + dead, level});
  }
  // The gates at t: high once u has been on for DEAD, low once it has been
  // off for DEAD. Edges within `reach` after t count as reached.
  void gates(double t, double reach, bool* high, bool* low) const {
    const Edge* last = nullptr;
    for (const Edge& edge : edges_)
      if (edge.time <= t + reach) last = &edge;
    const bool held = last != nullptr && last->delayed <= t + reach;
    *high = held && last->level == Level::On;
    *low = held && last->level == Level::Off;
  }
  // Drops the edges that a later edge by t has replaced.
  void forget(double t) {
    while (edges_.size() >= 2 && edges_[1].time <= t) edges_.pop_front();
  }
  double next(double after) const {
    double next = std::numeric_limits<double>::infinity();
    for (const Edge& edge : edges_) {
      if (edge.time > after) next = std::min(next, edge.time);
      if (edge.delayed > after) next = std::min(next, edge.delayed);
    }
    return next;
  }

 private:
  std::deque<Edge> edges_;
};

class Modulator final : public Device {
 public:
  Modulator(const Element& element, const BuildContext& context)
      : Device(element.name), element_(element), expressions_(context.expressions), resolver_(context.resolver),
        watch_(context.watch), frequency_(context.model->get("FREQ", 1.0)), delay_(context.model->get("TD", 0.0)),
        dead_(context.model->get("DEAD", 0.0)), on_(context.model->get("VON", 1.0)),
        off_(context.model->get("VOFF", 0.0)), loadsAtPeaks_(context.model->get("UPDATE", 1.0) == 2.0) {
    const auto mode = context.model->words.find("MODE");
    svm_ = mode != context.model->words.end() && mode->second.name == "SVM";
    // Checks the arguments before the outputs: a V(node)= argument adds one.
    for (const auto& argument : element.arguments)
      if (argument.output >= 0)
        throw NetlistError(argument.key.where, argument.key.text + "= sets an output of a block; the gates of " +
                                                   "modulator " + element.name + " are the nodes before its model");
    const std::size_t gates = element.outputs.size();
    if (gates != 2 && gates != 6)
      throw NetlistError(element.where, element.name + " has " + std::to_string(gates) +
                                            " gate nodes; a PWM modulator drives one leg (GH GL, with M=) or three "
                                            "(GAH GAL GBH GBL GCH GCL, with MA= MB= MC=)");
    const std::vector<std::string> names = gates == 2 ? std::vector<std::string>{"M"}
                                                      : std::vector<std::string>{"MA", "MB", "MC"};
    const std::string reads = gates == 2 ? " (one leg: M=)" : " (three legs: MA= MB= MC=)";
    if (svm_ && gates == 2)
      throw NetlistError(element.where, "MODE=SVM shifts three legs together; " + element.name + " drives one leg");
    inputs_.resize(names.size());
    for (const auto& argument : element.arguments) {
      const auto found = std::find(names.begin(), names.end(), argument.key.name);
      if (found == names.end())
        throw NetlistError(argument.key.where,
                           withCloseNames("modulator " + element.name + " has no input '" + argument.key.text + "'",
                                          argument.key.name, names) + reads);
      Input& input = inputs_[static_cast<std::size_t>(found - names.begin())];
      if (input.argument != nullptr) throw NetlistError(argument.key.where, argument.key.text + " is given twice");
      input.argument = &argument;
    }
    for (std::size_t k = 0; k < names.size(); ++k)
      if (inputs_[k].argument == nullptr)
        throw NetlistError(element.where, element.name + " needs " + names[k] + "={expression}" + reads);
    legs_.resize(names.size());
  }

  void declare(Structure& s) override {
    outputs_.declare(s, element_.name, element_.outputs);
    for (std::size_t k = 0; k < outputs_.size(); ++k) outputs_.set(k, off_);
    outputs_.update();
  }
  void initialize(Structure&) override {
    for (Input& input : inputs_)
      input.expression = compileArgument(element_, *input.argument, expressions_, resolver_);
  }
  void load(Load& load) override { outputs_.load(load); }

  double nextBreakpoint(double after) const override {
    double next = instant(firstInstantAfter(after));
    for (const LegSignal& leg : legs_) next = std::min(next, leg.next(after));
    return next;
  }

  bool isClocked() const override { return true; }
  void sample(const Accepted& point) override {
    const double reach = 1e-9 / frequency_;
    while (instant(loaded_) <= point.time + reach) loadDuty(loaded_++, point);
    for (std::size_t k = 0; k < legs_.size(); ++k) {
      bool high = false, low = false;
      legs_[k].gates(point.time, reach, &high, &low);
      outputs_.set(2 * k, high ? on_ : off_);
      outputs_.set(2 * k + 1, low ? on_ : off_);
      legs_[k].forget(point.time);
    }
  }
  bool update() override { return outputs_.update(); }
  void impose(double* x) const override { outputs_.impose(x); }

 private:
  struct Input {
    const Argument* argument = nullptr;
    std::unique_ptr<CircuitExpression> expression;
  };

  double valley(long k) const { return delay_ + static_cast<double>(k) / frequency_; }
  double half() const { return 0.5 / frequency_; }
  // The loads, numbered from 0: the valleys, or the valleys and the peaks.
  double instant(long n) const { return loadsAtPeaks_ ? valley(n / 2) + (n % 2 == 1 ? half() : 0.0) : valley(n); }
  long firstInstantAfter(double after) const {
    const double perPeriod = loadsAtPeaks_ ? 2.0 : 1.0;
    long n = after < delay_ ? 0 : static_cast<long>(std::floor((after - delay_) * frequency_ * perPeriod));
    while (n > 0 && instant(n - 1) > after) --n;
    while (instant(n) <= after) ++n;
    return n;
  }

  // Load n reads the inputs at `point` and lays out u over the half
  // periods it governs: both halves of its period at a valley with
  // UPDATE=1, else the half that starts there.
  void loadDuty(long n, const Accepted& point) {
    std::vector<double>& m = modulation_;
    m.resize(inputs_.size());
    for (std::size_t k = 0; k < m.size(); ++k) {
      m[k] = inputs_[k].expression->value(point.time, point.x);
      if (watch_ != nullptr)
        m[k] = (*watch_)(m[k], point.time, "the input ",
                         [&] { return element_.name + " " + inputs_[k].argument->key.text; });
    }
    const auto [least, most] = std::minmax_element(m.begin(), m.end());
    const double shift = svm_ ? (*most + *least) / 2.0 : 0.0;
    const long period = loadsAtPeaks_ ? n / 2 : n;
    const bool atPeak = loadsAtPeaks_ && n % 2 == 1;
    const double t0 = valley(period), tp = t0 + half(), t1 = valley(period + 1);
    for (std::size_t k = 0; k < legs_.size(); ++k) {
      const double d = (1.0 + m[k] - shift) / 2.0;
      const double duty = d >= 1.0 ? 1.0 : d > 0.0 ? d : 0.0;  // a NaN gives 0
      if (!atPeak) rising(legs_[k], t0, tp, duty);
      if (atPeak || !loadsAtPeaks_) falling(legs_[k], tp, t1, duty);
    }
  }
  // From the valley t0 to the peak tp: on from t0 if d > 0, off at
  // t0 + d T/2.
  void rising(LegSignal& leg, double t0, double tp, double d) const {
    leg.set(t0, dead_, d > 0.0 ? Level::On : Level::Off);
    if (d > 0.0 && d < 1.0) inside(leg, t0 + d * half(), t0, tp, Level::Off);
  }
  // From the peak tp to the next valley t1: off from tp if d < 1, on at
  // tp + (1 - d) T/2.
  void falling(LegSignal& leg, double tp, double t1, double d) const {
    leg.set(tp, dead_, d >= 1.0 ? Level::On : Level::Off);
    if (d > 0.0 && d < 1.0) inside(leg, tp + (1.0 - d) * half(), tp, t1, Level::On);
  }
  // An edge strictly inside its half period; one that rounds onto either
  // end is a pulse of no length, which the next half's level replaces.
  void inside(LegSignal& leg, double edge, double start, double end, Level level) const {
    if (edge > start && edge < end) leg.set(edge, dead_, level);
  }

  const Element& element_;
  Expressions& expressions_;
  CircuitResolver& resolver_;
  NonFiniteWatch* watch_;
  double frequency_, delay_, dead_, on_, off_;
  bool loadsAtPeaks_;
  bool svm_ = false;
  std::vector<Input> inputs_;
  std::vector<double> modulation_;  // the inputs read at a load
  std::vector<LegSignal> legs_;
  long loaded_ = 0;  // the next load to take
  HeldOutputs outputs_;
};

}  // namespace

std::unique_ptr<Device> makeModulator(const Element& element, const BuildContext& context) {
  return std::make_unique<Modulator>(element, context);
}

}  // namespace qsim
