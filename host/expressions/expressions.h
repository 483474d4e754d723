#pragma once
// Expressions of time, of a characteristic's argument and of the netlist's
// parameters, and the piecewise-linear tables of .table. Names are
// case-insensitive like the rest of the netlist; they are kept lower case.
// Each expression compiles into a tape of the one expression engine
// (circuit_expression.h), which reads here the names it meets.
//
// Every compiled expression knows only the names it uses, so a netlist of
// n parameters costs memory in proportion to its text, not to n squared.
// A parameter that depends on time (or on the argument x) is compiled once
// and refreshed at most once per evaluation of an expression that uses it.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qsim {

class CircuitExpression;

class ExpressionError : public std::runtime_error {
 public:
  ExpressionError(const std::string& message, int position, std::string unknownName = "")
      : std::runtime_error(message), position(position), unknownName(std::move(unknownName)) {}
  int position;             // 0-based offset into the expression text, -1 if unknown
  std::string unknownName;  // upper case, when the error is a name nothing defines
};

struct Table {
  std::string name;
  std::vector<std::pair<double, double>> points;  // increasing x
  double at(double x) const;                       // linear, held constant outside
};

class Expressions {
 public:
  Expressions();
  ~Expressions();
  Expressions(const Expressions&) = delete;
  Expressions& operator=(const Expressions&) = delete;

  // Names reserved for the variables every expression sees and for the
  // constants and functions of the expression engine.
  static bool isReserved(const std::string& name);
  // Letters, digits and '_', beginning with a letter or '_'.
  static bool isValidName(const std::string& name);

  void defineParameter(const std::string& name, double value);
  // A parameter whose text uses time or x: evaluated afresh whenever an
  // expression that uses it is evaluated. Throws ExpressionError.
  void defineDynamicParameter(const std::string& name, const std::string& text);
  // A parameter whose text reads the circuit (V(n), I(name), XNAME.OUTPUT):
  // kept as its text, which each circuit expression that uses it compiles
  // once into its own tape. Expressions of this class cannot use it.
  void defineCircuitParameter(const std::string& name, const std::string& text);
  // A value given from outside the netlist (run -p NAME=value): the .param
  // of that name, constant, dynamic or reading the circuit, is this
  // constant instead, and the parameters that use it follow. Set before the
  // netlist is read.
  void overrideParameter(const std::string& name, double value);
  // Overridden names that no .param has defined.
  std::vector<std::string> unusedOverrides() const;
  bool parameterReadsCircuit(const std::string& name) const;
  void defineTable(Table table);
  const Table* findTable(const std::string& name) const;
  // .func NAME(arguments) {body}: the body is parsed once here, for its
  // mistakes, and compiled at each call with the arguments' values bound
  // to its argument names. The name must be new and no built-in function's;
  // the arguments are names, each once. Throws ExpressionError (positions
  // in `body`).
  void defineFunction(const std::string& name, const std::vector<std::string>& arguments, const std::string& body);

  // The names an expression refers to as variables, and those it calls as
  // functions, lower case, each once, in order of appearance.
  struct Names {
    std::vector<std::string> variables;
    std::vector<std::string> functions;
  };
  static Names namesIn(const std::string& text);

  struct Probe {
    double value;   // at time 0 with x = 0
    bool dynamic;   // uses time or x, directly or through a parameter
  };
  // Compiles and evaluates once; nothing is kept. Throws ExpressionError.
  Probe probe(const std::string& text);

  // Compiles an expression for evaluation during the run; `time` is the
  // simulation time and `x` the argument of a characteristic. Throws
  // ExpressionError.
  int compile(const std::string& text);
  double evaluate(int id, double time, double argument = 0.0);

  std::vector<std::string> parameterNames() const;

 private:
  friend class ExpressionCompiler;
  friend bool readsCircuit(const std::string& text, const Expressions& expressions);
  struct Compiled {
    Compiled();
    Compiled(Compiled&&) noexcept;
    ~Compiled();
    std::unique_ptr<CircuitExpression> tape;
    std::vector<int> dynamicUses;  // indices into dynamic_
    bool dynamic = false;
  };
  struct Dynamic {
    int expression = -1;  // -1: reads the circuit, not compiled here
    std::string text;
    double value = 0.0;
    unsigned long epoch = 0;
  };

  Compiled build(const std::string& text);
  void compileFunctionBody(Compiled& compiled, const std::string& body,
                           const std::map<std::string, double>& arguments) const;
  // `expression`: the index into compiled_, -1 for a text that reads the circuit.
  void addDynamic(const std::string& lower, const std::string& text, int expression);
  void moveTo(double time, double argument);
  void refresh(const std::vector<int>& uses);

  double time_ = 0.0;
  double argument_ = 0.0;
  unsigned long epoch_ = 1;  // a new dynamic parameter (epoch 0) is stale

  std::map<std::string, double> parameters_;  // lower-case names
  std::map<std::string, int> dynamicByName_;  // lower-case names -> dynamic_
  std::vector<std::unique_ptr<Dynamic>> dynamic_;
  struct Override {
    double value;
    bool used;
  };
  std::map<std::string, Override> overrides_;  // lower-case names
  std::map<std::string, std::unique_ptr<Table>> tables_;  // lower-case names
  struct Function {
    std::vector<std::string> arguments;  // lower case
    std::string body;
    bool readsCircuit = false;  // the body, or a function it calls
  };
  std::map<std::string, Function> functions_;  // lower-case names
  std::vector<Compiled> compiled_;
  // refresh()'s walk, kept so that evaluating allocates nothing.
  std::vector<std::pair<int, std::size_t>> refreshStack_;
};

// A number in SPICE notation: 1.5k, 10MEG, 4.7u, 1e-3, 100mil; letters
// after the scale factor (units) are ignored. Case-insensitive. Values
// beyond the range of a double are no number.
std::optional<double> parseSpiceNumber(const std::string& text);

std::string toLower(std::string text);
std::string toUpper(std::string text);

}  // namespace qsim
