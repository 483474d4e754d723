#pragma once
// The netlist's records as the reader fills them: elements, plug-in
// instances and directives, each with the place it came from; the errors
// that name such a place, and the close names they suggest. The reader
// (reader/) fills them, the checks (checks/) look at their graph, and the
// builder (circuit/) checks them against the plug-ins' descriptions.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "expressions/expressions.h"

namespace qsim {

struct Location {
  std::string file;
  int line = 0;
  int column = 0;
};

class NetlistError : public std::runtime_error {
 public:
  NetlistError(const Location& where, const std::string& message);
  Location where;
};

// A result that will be computed but is likely not what was meant:
// "file:line:column: warning: reason".
std::string warningText(const Location& where, const std::string& message);

// All errors of one netlist; what() lists the first kListedErrors one per
// line and counts the rest.
class NetlistErrors : public std::runtime_error {
 public:
  static constexpr std::size_t kListedErrors = 20;
  explicit NetlistErrors(std::vector<NetlistError> errors);
  std::vector<NetlistError> errors;
};

// A text of the netlist as a message quotes it: cut to a readable length
// with the count of what was left out.
std::string shown(const std::string& text);

// Choices as a message lists them: "A, B or C".
std::string alternatives(const std::vector<std::string>& choices);

// A token as written, with its name folded to upper case once, where it is
// read: names and keywords compare by `name`, messages quote `text`.
struct Token {
  Token() = default;
  Token(std::string written, Location at) : text(std::move(written)), where(std::move(at)), name(toUpper(text)) {}
  std::string text;
  Location where;
  std::string name;
};

// A source value: DC, SIN(VO VA FREQ [TD [THETA [PHASE]]]),
// PULSE(V1 V2 [TD [TR [TF [PW [PER]]]]]), PWL(T1 V1 T2 V2 ...) [R=t] [TD=t]
// or an expression of time.
struct Waveform {
  enum class Kind { Dc, Sin, Pulse, Pwl, Expression } kind = Kind::Dc;
  double dc = 0.0;
  double offset = 0.0, amplitude = 0.0, frequency = 0.0, delay = 0.0, damping = 0.0, phaseDegrees = 0.0;
  // PULSE; a NaN is a value left out, which takes its default from .tran.
  struct Pulse {
    double low = 0.0, high = 0.0, delay = 0.0, rise = 0.0, fall = 0.0, width = 0.0, period = 0.0;
  } pulse;
  std::vector<std::pair<double, double>> pwl;
  double repeatFrom = -1.0;  // PWL R=: the part from this time to the last point repeats; < 0: none
  double pwlDelay = 0.0;     // PWL TD=: the whole PWL starts this much later
  int expression = -1;
  // An expression that reads the circuit (V(n), I(name), XNAME.OUTPUT),
  // braces removed: compiled when the circuit is built.
  Token circuitExpression;

  double at(double time, Expressions& expressions) const;
  // The first time after `after` at which the waveform or its slope
  // jumps; infinity if none.
  double nextBreakpoint(double after) const;
};

struct ElementKind;

// What an element does to the circuit's graph: it sets the voltage (speed)
// between its nodes, sets the current (torque) through it, which joins its
// nodes by no path, or joins them through a conductance or an inductance.
enum class Role { Joins, SetsVoltage, SetsCurrent };

// An output of a clocked element (A): the voltage (speed) V(node1, node2)
// that it sets and changes only at instants of its own.
struct HeldOutput {
  std::string node1, node2 = "0";
  Location where;
};

// NAME=value after a clocked element's model, in the order written: a
// statement of a block (NAME={expr} or V(node)={expr}), an input of a
// modulator or a controller, a controller's library or parameter.
struct Argument {
  Token key;     // as written; key.name upper case
  Token value;   // braces removed from an expression
  int output = -1;  // V(node)=: the index into the element's outputs
};

struct Element {
  const ElementKind* kind = nullptr;  // from the first letter of its local name
  Role role = Role::Joins;
  std::string name;
  std::string node1, node2;
  double value = 0.0;  // R, L, C
  std::optional<double> initial;  // IC= of L (current) and C (voltage)
  Waveform waveform;              // V, I
  Location where;
  Location node1Where, node2Where;
  std::vector<Token> controls;  // E, G, S: the controlling nodes (upper case); F, H: the controlling device
  double gain = 0.0;            // E, F, G, H
  Token model;                  // S, D: the model's name, upper case
  bool on = false;              // S: ON, the initial state
  std::vector<HeldOutput> outputs;   // A: in place of node1 and node2
  std::vector<Argument> arguments;   // A

  bool setsVoltage() const { return role == Role::SetsVoltage; }
  bool setsCurrent() const { return role == Role::SetsCurrent; }
};

// The node pairs an element joins, each with what it does between them:
// node1 and node2 for most kinds, each held output for a clocked element.
template <class Visit>
void forEachBranch(const Element& element, Visit&& visit) {
  if (element.outputs.empty() && !element.node1.empty()) {
    visit(element.node1, element.node2, element.role, element.node1Where, element.node2Where);
    return;
  }
  for (const auto& output : element.outputs) visit(output.node1, output.node2, Role::SetsVoltage, output.where, output.where);
}

// A .model: a switch (SW), a diode (D), a sample clock (CLOCK) or a
// modulator (PWM) with its parameters.
struct Model {
  std::string name;  // upper case
  std::string type;
  std::map<std::string, double> parameters;  // upper-case names
  std::map<std::string, Token> words;        // parameters whose value is a name (CARRIER=PWM1, MODE=SVM)
  Location where;
  double get(const std::string& parameter, double fallback) const {
    auto found = parameters.find(parameter);
    return found != parameters.end() ? found->second : fallback;
  }
};

struct InstanceParameter {
  std::string name;  // upper case
  Token value;       // as written, braces removed from an expression
  bool isNumber = false;
  double number = 0.0;
};

struct Instance {
  std::string name;  // upper case, with its leading X
  std::vector<Token> nodes;
  std::string model;  // upper case
  std::vector<InstanceParameter> parameters;
  Location where;
};

struct Transient {
  double step = 0.0, stop = 0.0, start = 0.0, maxStep = 0.0;
  Location where;
};

struct Options {
  double reltol = 1e-3;
  double abstol = 1e-12;
  double vntol = 1e-6;
  double hmin = 0.0;    // 0: derived from the run's length
  Location hminWhere;
  double trtol = 7.0;   // factor on the truncation-error tolerance
  int maxNewton = 30;   // Newton iterations per time point
  double eventtol = 1e-9;  // s; a switch's or diode's change lands at most this long after its crossing
  // Gear-2 by default: it damps the stiff modes of the rigid couplings (1e16)
  // of stops and stick friction, which the trapezoidal rule leaves ringing.
  enum class Method { Trapezoidal, Gear } method = Method::Gear;
};

// The largest step (TMAX, or the smaller of TSTEP and the span / 50) and
// the smallest one (hmin, or 1e-9 TMAX but never below the resolution of
// the time at TSTOP).
struct StepLimits {
  double maxStep;
  double hmin;
};
StepLimits stepLimits(const Transient& transient, const Options& options);
// The smallest step that still moves the time by many units of its last
// digit at TSTOP: 64 times the spacing of doubles there, and at least 1e-280 s
// so that the reciprocal of a step stays finite.
double smallestUsableStep(double stop);

struct Netlist {
  std::string file;
  std::string title;
  std::vector<Element> elements;
  std::vector<Instance> instances;
  std::map<std::string, Token> plugins;  // model name -> library path as written
  std::map<std::string, Model> models;
  std::optional<Transient> transient;
  Options options;
  std::vector<Token> saves;
  std::vector<std::string> warnings;  // warningText of each
};

// Names at the smallest edit distances from `name`, for "did you mean".
std::vector<std::string> closeNames(const std::string& name, const std::vector<std::string>& candidates,
                                    std::size_t limit = 4);

// `message` followed by "; close names:" and the names closest to `name`,
// if there are any.
std::string withCloseNames(std::string message, const std::string& name, const std::vector<std::string>& candidates);

}  // namespace qsim
