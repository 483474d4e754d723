#pragma once
// Expressions of time, of a characteristic's argument and of the netlist's
// parameters, and the piecewise-linear tables of .table. Names are
// case-insensitive like the rest of the netlist.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mu {
class Parser;
}

namespace qsim {

class ExpressionError : public std::runtime_error {
 public:
  ExpressionError(const std::string& message, int position) : std::runtime_error(message), position(position) {}
  int position;  // 0-based offset into the expression text, -1 if unknown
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

  // Names reserved for the variables every expression sees.
  static bool isReserved(const std::string& name);

  void defineParameter(const std::string& name, double value);
  // A parameter that depends on time: its text stands in for its name in
  // every expression compiled afterwards.
  void defineMacro(const std::string& name, const std::string& text);
  // A value given from outside the netlist (run -p NAME=value): the .param
  // of that name takes it in place of its own, before any later .param or
  // element reads it. Set before the netlist is read.
  void overrideParameter(const std::string& name, double value);
  // Overridden names that no .param has defined.
  std::vector<std::string> unusedOverrides() const;
  bool hasParameter(const std::string& name) const;
  double parameter(const std::string& name) const;
  void defineTable(Table table);
  const Table* findTable(const std::string& name) const;

  // Compiles an expression; `time` is the simulation time and `x` the
  // argument of a characteristic. Throws ExpressionError.
  int compile(const std::string& text);
  double evaluate(int id, double time, double argument = 0.0);
  bool usesTime(int id) const { return usesTime_[static_cast<std::size_t>(id)]; }
  // Compiles and evaluates once, for values fixed at netlist time.
  double constant(const std::string& text);

  std::vector<std::string> parameterNames() const;

 private:
  std::unique_ptr<mu::Parser> makeParser() const;

  double time_ = 0.0;
  double argument_ = 0.0;
  std::string expand(const std::string& text, int depth) const;

  std::map<std::string, double> parameters_;  // lower-case names
  std::map<std::string, std::string> macros_;  // lower-case names
  struct Override {
    double value;
    bool used;
  };
  std::map<std::string, Override> overrides_;  // lower-case names
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<mu::Parser>> parsers_;
  std::vector<bool> usesTime_;
};

// A number in SPICE notation: 1.5k, 10MEG, 4.7u, 1e-3, 100mil; letters
// after the scale factor (units) are ignored. Case-insensitive.
std::optional<double> parseSpiceNumber(const std::string& text);

std::string toLower(std::string text);
std::string toUpper(std::string text);

}  // namespace qsim
