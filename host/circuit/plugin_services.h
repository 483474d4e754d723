#pragma once
// What a plug-in asks of the host while it runs: messages to report, the
// names in its parameter text to look up, and their values at the time and
// iterate the solver is at.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/source_value.h"
#include "expressions/circuit_expression.h"
#include "expressions/expressions.h"
#include "netlist/netlist.h"
#include "plugins/plugin_library.h"

namespace qsim {

struct PluginMessage {
  int level;
  std::string text;
  double time;
};

// What the solver writes before it loads the devices: the time and the
// iterate that the host's answers to the plug-in refer to.
struct SolverPosition {
  double time = 0.0;
  const double* iterate = nullptr;
};

// A value a plug-in's parameter text names: a constant or time-dependent
// expression, a table, or an expression that reads the circuit.
struct HostQuantity {
  int expression = -1;
  const Table* table = nullptr;
  Token circuitText;  // an expression that reads the circuit, compiled once the circuit is built
  std::shared_ptr<CircuitExpression> circuit;
  std::string label;  // INSTANCE.PARAMETER
};

class PluginServices final : public HostServices {
 public:
  PluginServices(Expressions& expressions, const SolverPosition& position, bool echoMessages)
      : expressions_(expressions), position_(position), echoMessages_(echoMessages) {}

  std::vector<PluginMessage> messages;
  // The first source value or host-evaluated parameter that was not a
  // finite number, with its time: the likely cause of a failed run.
  NonFiniteWatch nonFinite;

  // `text` is what the plug-in will look up for `quantity`.
  void addQuantity(const std::string& text, HostQuantity quantity);
  // Compiles the quantities that read the circuit, through `resolver`.
  void compileCircuitQuantities(CircuitResolver& resolver, std::vector<NetlistError>& errors);
  void nameInstance(quorvel::GlobalHandle instance, const std::string& name) { instanceNames_[instance] = name; }
  // Lookups the host could not resolve.
  int unresolved() const { return unresolved_; }
  // What a throwaway instance of a plug-in hears: the answers the real
  // instance gets, under the real instance's name, with no report passed
  // on and nothing counted or watched.
  std::unique_ptr<HostServices> quiet(const std::string& instance);

  void report(int level, const char* text) override;
  bool lookup(const char* text, double refs[2]) override;
  double value(double ref1, double ref2) override;
  double characteristic(double ref1, double ref2, double argument) override;
  const char* instanceName(quorvel::GlobalHandle instance) override;

 private:
  class Quiet;
  const HostQuantity* quantity(double ref1, double ref2);
  // A quantity's value now; a characteristic's at `argument`.
  double answer(const HostQuantity& q, bool characteristic, double argument) const;

  Expressions& expressions_;
  const SolverPosition& position_;
  bool echoMessages_;
  std::vector<HostQuantity> quantities_;
  std::map<std::string, int> quantityByText_;
  std::map<quorvel::GlobalHandle, std::string> instanceNames_;
  int unresolved_ = 0;
};

}  // namespace qsim
