#pragma once
// The circuit the solver works on: the devices of the netlist's elements and
// plug-in instances with the unknowns and stamps they declared, the signals
// to save, and the quantities the host evaluates for the plug-in through
// its service callback.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "expressions/circuit_expression.h"
#include "devices/device.h"
#include "devices/plugin_device.h"
#include "devices/source_value.h"
#include "netlist/netlist.h"
#include "plugins/plugin_library.h"

namespace qsim {

struct PluginMessage {
  int level;
  std::string text;
  double time;
};

struct Signal {
  std::string name;
  std::string unit;
  int unknown = -1;   // a node value or branch current
  int instance = -1;  // or a plug-in output
  int output = 0;     // OutputIndex
  const Device* device = nullptr;  // or the current through a two-terminal device
};

struct CircuitOptions {
  std::string pluginPath;  // the library of model QUORVEL; empty: the default one
  bool echoMessages = true;
};

class Circuit final : public HostServices, public CircuitResolver {
 public:
  // Loads the plug-ins, checks the netlist against them and against its
  // own topology (throws NetlistErrors), and sets every instance up and
  // initialises it.
  Circuit(const Netlist& netlist, Expressions& expressions, const CircuitOptions& options);
  ~Circuit() override;
  Circuit(const Circuit&) = delete;
  Circuit& operator=(const Circuit&) = delete;

  const Netlist& netlist() const { return netlist_; }
  Expressions& expressions() { return expressions_; }

  Structure structure;
  std::vector<Unknown>& unknowns = structure.unknowns;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<PluginDevice*> instances;  // the plug-in instances among the devices
  std::vector<Signal> signals;
  // Appends the signal a .save name stands for (V(NODE), I(NAME),
  // INSTANCE.OUTPUT, written as .save normalises it); a name the circuit
  // lacks adds an error with the close names instead.
  void addSignal(const Token& save, std::vector<NetlistError>& errors);
  std::vector<PluginMessage> messages;

  double time = 0.0;  // the time the host's answers refer to
  const double* iterate = nullptr;  // the unknowns the host's answers refer to
  // The first source value or host-evaluated parameter that was not a
  // finite number, with its time: the likely cause of a failed run.
  NonFiniteWatch nonFinite;

  // HostServices
  void report(int level, const char* text) override;
  bool lookup(const char* text, double refs[2]) override;
  double value(double ref1, double ref2) override;
  double characteristic(double ref1, double ref2, double argument) override;
  const char* instanceName(quorvel::GlobalHandle instance) override;

  // CircuitResolver
  CircuitInput voltage(const std::string& node) override;
  CircuitInput current(const std::string& device) override;
  CircuitInput instanceQuantity(const std::string& instance, const std::string& output) override;

 private:
  struct Quantity {
    int expression = -1;
    const Table* table = nullptr;
    Token circuitText;  // an expression that reads the circuit
    std::shared_ptr<CircuitExpression> circuit;
    std::string label;  // INSTANCE.PARAMETER
  };

  void checkAndBuild(const CircuitOptions& options);
  std::string parameterText(const Instance& instance, const Description& description, const std::string& prefix,
                            std::vector<NetlistError>& errors);
  void selectSignals(std::vector<NetlistError>& errors);
  void addNodeSignal(const std::string& node);
  void addBranchSignal(const std::string& device);
  void addOutputSignal(std::size_t instance, int index);
  const Quantity* quantity(double ref1, double ref2);
  // A quantity's value now; a characteristic's at `argument`.
  double answer(const Quantity& q, bool characteristic, double argument);
  class QuietServices;

  const Netlist& netlist_;
  Expressions& expressions_;
  bool echoMessages_ = true;
  std::vector<std::unique_ptr<PluginLibrary>> libraries_;
  std::vector<Quantity> quantities_;
  std::map<std::string, int> quantityByText_;
  std::map<quorvel::GlobalHandle, std::string> instanceNames_;
  int unresolved_ = 0;
};

}  // namespace qsim
