#pragma once
// .meas tran in ngspice's spelling, evaluated on the accepted points of a
// run with linear interpolation between them.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reader/lines.h"
#include "studies/trace.h"

namespace qsim {

// A crossing of a signal with a level, or a fixed time (AT=).
struct Crossing {
  int signal = -1;  // index into the measured signals
  double level = 0.0;
  std::optional<double> at;
  enum class Direction { Rise, Fall, Cross } direction = Direction::Cross;
  int count = 1;  // the n-th crossing; 0 is the last one
  double delay = 0.0;  // TD=: crossings before it are not counted
};

struct Measurement {
  enum class Kind { Avg, Rms, Min, Max, Pp, Integ, FindAt, FindWhen, When, TrigTarg, Param } kind = Kind::Avg;
  std::string name;  // lower case, as ngspice prints it
  int signal = -1;   // AVG ... INTEG, FIND
  std::optional<double> from, to;
  double at = 0.0;   // FIND AT=
  Crossing when, trig, targ;
  std::string expression;  // PARAM
  Location where;
};

struct MeasurementResult {
  std::string name;
  std::optional<double> value;
  std::string failure;  // why there is no value
};

// Reads one .meas line; throws NetlistError. Signal names are resolved
// through `signalIndex`, which throws for a name the circuit lacks.
Measurement parseMeasurementLine(const Line& line, Expressions& expressions,
                                 const std::function<int(const Token& name)>& signalIndex);

// Evaluates the measurements in order; PARAM sees the values before it
// and the netlist's parameters.
std::vector<MeasurementResult> evaluateMeasurements(const std::vector<Measurement>& measurements, const Trace& trace,
                                                    Expressions& expressions);

// A signal named as in .save: V(node), I(source) or XNAME.OUTPUT, read from
// tokens[i...]; advances i past it. Throws NetlistError.
Token readSignalName(const std::vector<Token>& tokens, std::size_t& i);

// A number, {constant expression} or .param name. Throws NetlistError.
double studyNumber(const Token& token, Expressions& expressions);

}  // namespace qsim
