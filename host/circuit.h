#pragma once
// The circuit the solver works on: unknowns, the linear stamps of the
// netlist's elements, the plug-in instances with the map from their
// variables to the global unknowns, and the quantities the host evaluates
// for the plug-in through its service callback.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netlist.h"
#include "plugin_library.h"

namespace qsim {

enum class Nature { None, Electrical, Rotational };

struct Unknown {
  std::string name;
  enum class Kind { Node, Branch, Internal } kind;
  Nature nature = Nature::Electrical;
  int instance = -1;  // Internal: index into Netlist::instances
  int variable = -1;  // Internal: index into that instance's variables
};

struct Stamp {
  int row;
  int column;
  double value;
};

struct SourceTerm {
  int row;
  int element;  // index into Netlist::elements
  double sign;
};

struct PluginMessage {
  int level;
  std::string text;
  double time;
};

struct InstanceSlot {
  std::unique_ptr<PluginInstance> plugin;
  std::vector<int> global;  // plug-in variable -> unknown, -1 for the reference node
  const Description* description = nullptr;
};

struct Signal {
  std::string name;
  std::string unit;
  int unknown = -1;   // a node value or branch current
  int instance = -1;  // or a plug-in output
  int output = 0;     // OutputIndex
};

struct CircuitOptions {
  std::string pluginPath;  // the library of model QUORVEL; empty: the default one
  bool echoMessages = true;
};

class Circuit final : public HostServices {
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

  std::vector<Unknown> unknowns;
  std::vector<Stamp> conductances;  // d residual / d x
  std::vector<Stamp> capacitances;  // d residual / d xdot
  std::vector<SourceTerm> sources;
  std::vector<double> initial;      // x at time 0 before the consistent start
  std::vector<bool> differential;   // x whose derivative enters some row
  std::vector<InstanceSlot> instances;
  std::vector<Signal> signals;
  std::vector<PluginMessage> messages;

  double time = 0.0;  // the time the host's answers refer to
  // The first source value or host-evaluated parameter that was not a
  // finite number, with its time: the likely cause of a failed run.
  std::string firstNonFinite;

  double sourceValue(int element, double t);

  // HostServices
  void report(int level, const char* text) override;
  bool lookup(const char* text, double refs[2]) override;
  double value(double ref1, double ref2) override;
  double characteristic(double ref1, double ref2, double argument) override;
  const char* instanceName(quorvel::GlobalHandle instance) override;

 private:
  struct Quantity {
    int expression = -1;
    const Table* table = nullptr;
    std::string label;  // INSTANCE.PARAMETER
  };
  double watched(double value, const char* what, const std::string& name);

  void checkAndBuild(const CircuitOptions& options);
  int nodeIndex(const std::string& name);
  std::string parameterText(const Instance& instance, const Description& description, const std::string& prefix,
                            std::vector<NetlistError>& errors);
  void selectSignals(std::vector<NetlistError>& errors);
  const Quantity* quantity(double ref1, double ref2);

  const Netlist& netlist_;
  Expressions& expressions_;
  bool echoMessages_ = true;
  std::vector<std::unique_ptr<PluginLibrary>> libraries_;
  std::map<std::string, int> nodes_;
  std::vector<std::string> nodeOrder_;
  std::map<std::string, int> branches_;  // V or L name -> unknown
  std::vector<Quantity> quantities_;
  std::map<std::string, int> quantityByText_;
  std::map<quorvel::GlobalHandle, std::string> instanceNames_;
  int unresolved_ = 0;
};

}  // namespace qsim
