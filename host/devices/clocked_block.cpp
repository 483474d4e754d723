// A clocked block: statements NAME={expr} and V(node)={expr}, evaluated in
// the order written at every tick of its clock. A name is a variable of
// the block that keeps its value from tick to tick (0 before the first),
// so a statement that reads a name before assigning it reads the previous
// tick's value: XI={XI + KI*TS*E} is an integrator. V(node)= sets an
// output, held from this tick to the next. Expressions read the circuit
// as it is at the tick, before any clocked output changes.
#include <map>
#include <memory>

#include "devices/clock_ticks.h"
#include "devices/devices.h"
#include "devices/held_outputs.h"
#include "devices/source_value.h"

namespace qsim {

namespace {

// The circuit's names, and the block's variables before them.
class BlockNames final : public CircuitResolver {
 public:
  explicit BlockNames(CircuitResolver& circuit) : circuit_(circuit) {}
  CircuitInput voltage(const std::string& node) override { return circuit_.voltage(node); }
  CircuitInput current(const std::string& device) override { return circuit_.current(device); }
  CircuitInput instanceQuantity(const std::string& instance, const std::string& output) override {
    return circuit_.instanceQuantity(instance, output);
  }
  const double* variable(const std::string& folded) override {
    const auto found = variables_.find(folded);
    return found != variables_.end() ? found->second : nullptr;
  }
  std::map<std::string, double*> variables_;

 private:
  CircuitResolver& circuit_;
};

class ClockedBlock final : public Device {
 public:
  ClockedBlock(const Element& element, const BuildContext& context)
      : Device(element.name), element_(element), ticks_(*context.model), expressions_(context.expressions),
        names_(context.resolver), watch_(context.watch) {
    if (element.arguments.empty()) throw NetlistError(element.where, element.name + " has no statements");
    const auto parameters = context.expressions.parameterNames();
    for (const auto& argument : element.arguments) {
      if (argument.output >= 0) continue;
      const std::string& name = argument.key.name;
      if (!Expressions::isValidName(name) || Expressions::isReserved(toLower(name)))
        throw NetlistError(argument.key.where, "'" + argument.key.text + "' cannot name a variable of a block");
      for (const auto& parameter : parameters)
        if (toUpper(parameter) == name)
          throw NetlistError(argument.key.where, "'" + argument.key.text + "' is a .param: a variable of a block needs a name of its own");
      if (variables_.emplace(name, 0.0).second) names_.variables_[toLower(name)] = &variables_[name];
    }
    for (std::size_t k = 0; k < element.outputs.size(); ++k) {
      bool assigned = false;
      for (const auto& argument : element.arguments) assigned = assigned || argument.output == static_cast<int>(k);
      if (!assigned)
        throw NetlistError(element.outputs[k].where, "output node " + element.outputs[k].node1 +
                                                         " of a block is set by a statement V(" +
                                                         element.outputs[k].node1 + ")={...}, not listed before the clock");
    }
  }

  void declare(Structure& s) override { outputs_.declare(s, element_.name, element_.outputs); }
  void initialize(Structure&) override {
    for (const auto& argument : element_.arguments) {
      Statement statement;
      statement.output = argument.output;
      if (argument.output < 0) statement.variable = &variables_.at(argument.key.name);
      statement.expression = compileArgument(element_, argument, expressions_, names_);
      statements_.push_back(std::move(statement));
    }
  }
  void load(Load& load) override { outputs_.load(load); }
  double nextBreakpoint(double after) const override { return ticks_.next(after); }

  bool isClocked() const override { return true; }
  void sample(const Accepted& point) override {
    if (!ticks_.take(point.time)) return;
    for (std::size_t k = 0; k < statements_.size(); ++k) {
      Statement& statement = statements_[k];
      double value = statement.expression->value(point.time, point.x);
      if (watch_ != nullptr)
        value = (*watch_)(value, point.time, "the statement ",
                          [&] { return element_.name + " " + element_.arguments[k].key.text; });
      if (statement.output >= 0)
        outputs_.set(static_cast<std::size_t>(statement.output), value);
      else
        *statement.variable = value;
    }
  }
  bool update() override { return outputs_.update(); }
  void impose(double* x) const override { outputs_.impose(x); }

 private:
  struct Statement {
    std::unique_ptr<CircuitExpression> expression;
    double* variable = nullptr;
    int output = -1;
  };
  const Element& element_;
  ClockTicks ticks_;
  Expressions& expressions_;
  BlockNames names_;
  NonFiniteWatch* watch_;
  std::map<std::string, double> variables_;  // upper-case names; map nodes stay where they are
  std::vector<Statement> statements_;
  HeldOutputs outputs_;
};

}  // namespace

std::unique_ptr<Device> makeClockedBlock(const Element& element, const BuildContext& context) {
  return std::make_unique<ClockedBlock>(element, context);
}

}  // namespace qsim
