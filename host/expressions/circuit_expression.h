#pragma once
// The expression engine. Every expression of a netlist is compiled once
// into a tape: a .param, a source value, an instance parameter, a .table
// characteristic of x, a .meas PARAM and a B source alike. An expression
// may read the circuit: node voltages V(n) and V(n1,n2), currents I(name),
// instance quantities XNAME.OUTPUT. Evaluating the tape gives its value
// and, by reverse-mode differentiation, its exact derivatives with respect
// to every unknown it reads.
//
// Names are case-insensitive: the lexer folds an identifier to lower case
// once, and every lookup after that compares folded names.
#include <string>
#include <utility>
#include <vector>

#include "expressions/expressions.h"

namespace qsim {

// A circuit quantity as the expression sees it: a linear combination of
// unknowns, or a value kept elsewhere that the solver sees no derivative
// of (an output the plug-in computed at its last Evaluate).
struct CircuitInput {
  std::vector<std::pair<int, double>> terms;  // (unknown, coefficient)
  const double* kept = nullptr;
  // Another expression whose value this is (the current of a behavioural
  // current source): its text, compiled into the reading expression.
  std::string inlined;
};

// Names to circuit quantities; each throws ExpressionError (position -1)
// for a name it does not know.
class CircuitResolver {
 public:
  virtual CircuitInput voltage(const std::string& node) = 0;  // upper-case node name
  virtual CircuitInput current(const std::string& device) = 0;
  virtual CircuitInput instanceQuantity(const std::string& instance, const std::string& output) = 0;
  // A value kept by whoever compiles the expression (a clocked block's
  // variable), read without derivative; null: no such name. `folded` is
  // lower case.
  virtual const double* variable(const std::string& /*folded*/) { return nullptr; }

 protected:
  ~CircuitResolver() = default;
};

// True for the engine's constants (pi, _pi, _e) and the functions whose
// names no .param or .table may take; `folded` is lower case.
bool isReservedName(const std::string& folded);
// True for every constant and function of the engine, reserved or not.
bool isBuiltInFunction(const std::string& folded);

// True if the text, or a time-dependent .param it names, reads a circuit
// quantity: V( or I( or a dotted name.
bool readsCircuit(const std::string& text, const Expressions& expressions);

class CircuitExpression {
 public:
  // Throws ExpressionError with the position in `text`.
  CircuitExpression(const std::string& text, const Expressions& expressions, CircuitResolver& resolver);

  double value(double time, const double* x);
  // The value, and in derivatives() d value / d unknowns()[k].
  double differentiate(double time, const double* x);

  const std::vector<int>& unknowns() const { return unknowns_; }
  const std::vector<double>& derivatives() const { return derivatives_; }
  bool readsUnknowns() const { return !unknowns_.empty(); }

  // The tape: each instruction reads earlier slots a, b, c.
  enum class Op : unsigned char {
    Constant, Time, Input, Kept, Negate, Not, Add, Subtract, Multiply, Divide, Power,
    Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual, And, Or, Select,
    Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Tanh, Asinh, Acosh, Atanh, Exp, Ln, Log10, Log2, Sqrt, Abs, Sign,
    Step, Ramp, Floor, Ceil, Round, Rint, Min, Max, Atan2, Limit, Table, Affine,
  };
  struct Instruction {
    Op op;
    int a = -1, b = -1, c = -1;
    double constant = 0.0;         // Constant; Input: the input's index; Affine: the factor
    double offset = 0.0;           // Affine: a * constant + offset
    const Table* table = nullptr;  // Table
    const double* kept = nullptr;  // Kept: a value owned by Expressions
  };

 private:
  friend class ExpressionCompiler;
  friend class Expressions;
  CircuitExpression() = default;
  void finish();
  void forward(double time, const double* x);

  std::vector<Instruction> tape_;  // the constants first
  std::size_t constants_ = 0;
  std::vector<CircuitInput> inputs_;
  std::vector<double> slots_, adjoints_;
  std::vector<int> unknowns_;
  std::vector<double> derivatives_;
  // For each input term: the index into unknowns_ it contributes to.
  std::vector<std::vector<int>> termPlace_;
};

}  // namespace qsim
