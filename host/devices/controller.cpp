// A controller library on a clock: LIBRARY="lib.so" loads it, each IN={expr}
// is one input in the order written, every other NAME=value a constant
// parameter of its create. At each tick the inputs are read at the
// accepted point and the controller steps once; its outputs, the nodes
// before the model, hold what it wrote until the next tick.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "devices/clock_ticks.h"
#include "devices/devices.h"
#include "devices/held_outputs.h"
#include "devices/source_value.h"
#include "plugins/controller_library.h"

namespace qsim {

namespace {

class Controller final : public Device {
 public:
  Controller(const Element& element, const BuildContext& context)
      : Device(element.name), element_(element), ticks_(*context.model), expressions_(context.expressions),
        resolver_(context.resolver), watch_(context.watch) {
    // Parameter names and values are kept in parallel, in the order written, and passed to the
    // controller's create in that order.
    const Argument* library = nullptr;
    std::vector<std::string> names;
    std::vector<double> values;
    for (const auto& argument : element.arguments) {
      const std::string& key = argument.key.name;
      // A V(node)= statement is refused: the outputs come only from the nodes listed before the
      // model.
      if (argument.output >= 0)
        throw NetlistError(argument.key.where,
                           "a controller's outputs are the nodes before its model, not " + argument.key.text + "=");
      if (key == "LIBRARY") {
        if (library != nullptr) throw NetlistError(argument.key.where, "LIBRARY is given twice");
        library = &argument;
      } else if (key == "IN") {
        inputs_.push_back(&argument);
      } else {
        // A linear scan over the names seen so far rejects a key given twice.
        for (const auto& name : names)
          if (name == key) throw NetlistError(argument.key.where, "parameter " + key + " is given twice");
        names.push_back(key);
        // Parameters are evaluated here, once, because they must be constants.
        values.push_back(parameterValue(argument));
      }
    }
    if (library == nullptr) throw NetlistError(element.where, element.name + " needs LIBRARY=\"path\"");
    try {
      library_ = std::make_unique<ControllerLibrary>(controllerLibraryPath(element, *library));
    } catch (const PluginError& error) {
      // The plug-in's message is rethrown as a PluginError, with the location of the LIBRARY value
      // put in front.
      throw PluginError(NetlistError(library->value.where, element.name + ": " + error.what()).what());
    }
    try {
      // The instance learns how many inputs and outputs it has from the IN= arguments and the
      // nodes before the model.
      instance_ = std::make_unique<ControllerInstance>(*library_, names, values, static_cast<int>(inputs_.size()),
                                                       static_cast<int>(element.outputs.size()));
    } catch (const std::runtime_error& error) {
      throw NetlistError(element.where, "the controller of " + element.name + " is not created: " + error.what());
    }
    // The buffers are sized once here, so sample writes into them without reallocating.
    inputValues_.assign(inputs_.size(), 0.0);
    outputValues_.assign(element.outputs.size(), 0.0);
  }

  void declare(Structure& s) override { outputs_.declare(s, element_.name, element_.outputs); }
  // Inputs are compiled in the second pass, after every device has declared, rather than in the
  // constructor.
  void initialize(Structure&) override {
    for (const Argument* input : inputs_)
      inputExpressions_.push_back(compileArgument(element_, *input, expressions_, resolver_));
  }
  void load(Load& load) override { outputs_.load(load); }
  double nextBreakpoint(double after) const override { return ticks_.next(after); }

  bool isClocked() const override { return true; }
  void sample(const Accepted& point) override {
    // ticks_.take is false at any accepted point that is not a tick, so the controller steps only
    // at its ticks.
    if (!ticks_.take(point.time)) return;
    for (std::size_t k = 0; k < inputExpressions_.size(); ++k)
      inputValues_[k] = inputExpressions_[k]->value(point.time, point.x);
    // The buffer is seeded with the values held now. An output the step leaves alone therefore
    // keeps its value.
    for (std::size_t k = 0; k < outputValues_.size(); ++k) outputValues_[k] = outputs_.value(k);
    // An empty string means success; any other text describes the failure.
    const std::string failure = instance_->step(point.time, inputValues_.data(), outputValues_.data());
    if (!failure.empty()) {
      char at[64];
      // %.9g keeps the message short; a tick at 0.0001 s prints as "at t = 0.0001 s: ".
      std::snprintf(at, sizeof at, "at t = %.9g s: ", point.time);
      throw PluginError(at + element_.name + ": the controller's step " + failure);
    }
    for (std::size_t k = 0; k < outputValues_.size(); ++k) {
      double value = outputValues_[k];
      // The watch may replace a value that is not finite. The lambda builds the output's name only
      // when the watch needs it.
      if (watch_ != nullptr)
        value = (*watch_)(value, point.time, "the output ",
                          [&] { return element_.name + " V(" + element_.outputs[k].node1 + ")"; });
      // The new value is pending only; outputs_.update() makes it visible, after every clocked
      // device has sampled.
      outputs_.set(k, value);
    }
  }
  bool update() override { return outputs_.update(); }
  void impose(double* x) const override { outputs_.impose(x); }

 private:
  // A number, a .param name or a {constant expression}.
  double parameterValue(const Argument& argument) {
    const Token& value = argument.value;
    // A plain number, such as 10k, is taken first, without the expression engine.
    if (auto number = parseSpiceNumber(value.text)) return *number;
    // An expression that reads a node or a current is refused here, since inputs belong in
    // IN={...}.
    if (readsCircuit(value.text, expressions_))
      throw NetlistError(value.where, "parameter " + argument.key.name +
                                          " of a controller is a constant; what it reads of the circuit goes in "
                                          "IN={...}");
    Expressions::Probe probe;
    try {
      probe = expressions_.probe(value.text);
    } catch (const ExpressionError& error) {
      throw argumentError(element_, argument, error);
    }
    // A value that varies with time is refused even if it compiles.
    if (probe.dynamic) throw NetlistError(value.where, "a constant is needed here, not a function of time");
    if (!std::isfinite(probe.value)) throw NetlistError(value.where, "the value is not a finite number");
    return probe.value;
  }

  const Element& element_;
  ClockTicks ticks_;
  Expressions& expressions_;
  CircuitResolver& resolver_;
  NonFiniteWatch* watch_;
  std::vector<const Argument*> inputs_;
  std::vector<std::unique_ptr<CircuitExpression>> inputExpressions_;
  std::unique_ptr<ControllerLibrary> library_;
  std::unique_ptr<ControllerInstance> instance_;
  std::vector<double> inputValues_, outputValues_;
  HeldOutputs outputs_;
};

}  // namespace

// A relative path is taken from the line's file: a line in nets/top.cir with LIBRARY="lib.so"
// gives nets/lib.so. An absolute path is kept as given.
std::string controllerLibraryPath(const Element& element, const Argument& library) {
  std::filesystem::path path(library.value.text);
  if (path.is_relative()) path = std::filesystem::path(element.where.file).parent_path() / path;
  return path.string();
}

std::unique_ptr<Device> makeController(const Element& element, const BuildContext& context) {
  return std::make_unique<Controller>(element, context);
}

}  // namespace qsim
