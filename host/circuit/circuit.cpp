/*
 * Answers the names that circuit expressions read and tears the circuit down. voltage, current and
 * instanceQuantity each turn a name into a CircuitInput: weighted terms over unknowns, an inlined
 * expression text, or a kept plug-in output. A name the circuit lacks throws ExpressionError
 * listing the closest names.
 */
#include "circuit/circuit.h"

#include "devices/instance_quantities.h"
#include "kinds/element_kind.h"

namespace qsim {

void Circuit::release() {
  // Release runs in the instances' destructors, still with these services.
  instances.clear();
  // instances holds raw pointers into devices, so it is emptied before the owning devices are
  // destroyed.
  devices.clear();
  // Cleared only after every device is gone, since their destructors may still call the services.
  PluginLibrary::setActiveServices(nullptr);
}

Circuit::~Circuit() { release(); }

CircuitInput Circuit::voltage(const std::string& node) {
  // The reference node gives an input with no terms.
  if (node == "0") return {};
  auto found = structure.nodes.find(node);
  if (found == structure.nodes.end())
    throw ExpressionError(withCloseNames("unknown node '" + node + "'", node, structure.nodeOrder), -1);
  // One term: the node's unknown with coefficient 1.
  return {{{found->second, 1.0}}, nullptr, ""};
}

// A branch current is an unknown; the current of a resistor or of a
// linear controlled current source a combination of unknowns; that of a
// behavioural current source its expression.
CircuitInput Circuit::current(const std::string& device) {
  // Negative when the device has no branch unknown of its own.
  const int branch = structure.branch(device);
  if (branch >= 0) return {{{branch, 1.0}}, nullptr, ""};
  for (const auto& element : netlist_.elements) {
    if (element.name != device) continue;
    // The kind's hook may return nothing, which falls through to the behavioural check.
    if (element.kind->current != nullptr)
      if (auto input = element.kind->current(element, structure)) return *input;
    if (!element.waveform.circuitExpression.text.empty()) {
      CircuitInput input;
      input.inlined = element.waveform.circuitExpression.text;
      return input;
    }
    // Only the first element with this name is considered.
    break;
  }
  std::vector<std::string> names = structure.branchNames();
  throw ExpressionError(withCloseNames("no current of '" + device + "' to read (V, L, R, B, E, F, G and H elements have one)",
                                       device, names),
                        -1);
}

CircuitInput Circuit::instanceQuantity(const std::string& instance, const std::string& output) {
  std::vector<std::string> instanceNames;
  for (PluginDevice* device : instances) {
    instanceNames.push_back(device->name());
    if (device->name() != instance) continue;
    const auto outputs = device->description().outputs();
    const std::string key = toUpper(output);
    std::vector<std::string> outputNames;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      outputNames.push_back(outputs[k].name);
      if (outputs[k].key != key) continue;
      CircuitInput input;
      const auto quiet = services.quiet(device->name());
      // Output indices are one-based, hence k + 1.
      const VariableTerms& variables = device->outputAsVariables(static_cast<int>(k) + 1, *quiet);
      for (const auto& [variable, coefficient] : variables)
        if (device->unknown(variable) >= 0) input.terms.emplace_back(device->unknown(variable), coefficient);
      // An output with no variable terms is kept by the device and read from it.
      if (variables.empty()) input.kept = device->keepOutput(static_cast<int>(k) + 1);
      return input;
    }
    throw ExpressionError(unknownOutputMessage(output, instance, outputNames), -1);
  }
  throw ExpressionError(withCloseNames("unknown instance '" + instance + "'", instance, instanceNames), -1);
}

}  // namespace qsim
