#pragma once
// The circuit the solver works on, as the builder makes it from a netlist:
// the devices of its elements and plug-in instances with the unknowns and
// stamps they declared, and the signals to save. Beside it, what the
// plug-ins call (services) and what the solver writes for them (position).
// The circuit answers the names that expressions read (CircuitResolver).
#include <memory>
#include <string>
#include <vector>

#include "circuit/plugin_services.h"
#include "devices/device.h"
#include "devices/plugin_device.h"
#include "expressions/circuit_expression.h"
#include "netlist/netlist.h"
#include "plugins/plugin_library.h"

namespace qsim {

struct Signal {
  std::string name;
  std::string unit;
  int unknown = -1;   // a node value or branch current
  int instance = -1;  // or a plug-in output
  int output = 0;     // OutputIndex
  const Device* device = nullptr;  // or the current through a two-terminal device
  std::string key = {};            // the name in upper case
  CircuitExpression* expression = nullptr;  // or an expression of the circuit at the accepted point
};

// The message for an output name the instance's plug-in does not have: the
// names closest to it and where the whole list is.
std::string unknownOutputMessage(const std::string& output, const std::string& instance,
                                 const std::vector<std::string>& outputNames);

struct CircuitOptions {
  std::string pluginPath;  // the library of model QUORVEL; empty: the default one
  bool echoMessages = true;
};

class Circuit final : public CircuitResolver {
 public:
  // Loads the plug-ins, checks the netlist against them and against its
  // own topology (throws NetlistErrors), and sets every instance up and
  // initialises it (circuit_builder.cpp).
  Circuit(const Netlist& netlist, Expressions& expressions, const CircuitOptions& options);
  ~Circuit();
  Circuit(const Circuit&) = delete;
  Circuit& operator=(const Circuit&) = delete;

  const Netlist& netlist() const { return netlist_; }
  Expressions& expressions() { return expressions_; }

  Structure structure;
  std::vector<Unknown>& unknowns = structure.unknowns;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<PluginDevice*> instances;  // the plug-in instances among the devices
  std::vector<Signal> signals;
  std::vector<std::string> warnings;  // warningText of each number a plug-in instance did not take as written
  // Appends the signal a .save name stands for (V(NODE), I(NAME),
  // INSTANCE.OUTPUT, written as .save normalises it); a name the circuit
  // lacks adds an error with the close names instead (signals.cpp).
  void addSignal(const Token& save, std::vector<NetlistError>& errors);
  // Appends a signal computed from an expression that reads the circuit
  // (braces removed), evaluated at every accepted point: a measurement of
  // {V(a)*I(VA)}. Throws ExpressionError.
  void addExpressionSignal(const std::string& text);

  SolverPosition position;
  PluginServices services;
  std::vector<PluginMessage>& messages = services.messages;
  NonFiniteWatch& nonFinite = services.nonFinite;

  CircuitInput voltage(const std::string& node) override;
  CircuitInput current(const std::string& device) override;
  CircuitInput instanceQuantity(const std::string& instance, const std::string& output) override;

 private:
  friend class CircuitBuilder;

  void selectSignals(std::vector<NetlistError>& errors);
  void addNodeSignal(const std::string& node);
  void addBranchSignal(const std::string& device);
  void addOutputSignal(std::size_t instance, int index);
  void record(const std::string& name, const std::string& unit, int unknown, int instance, int output,
              const Device* device = nullptr);
  void release();

  const Netlist& netlist_;
  Expressions& expressions_;
  std::vector<std::unique_ptr<PluginLibrary>> libraries_;
  std::vector<std::unique_ptr<CircuitExpression>> signalExpressions_;
};

}  // namespace qsim
