// The signals a run saves: those .save names, or by default every node,
// the currents of the kinds saved by default and a few outputs of each
// instance.
#include <algorithm>

#include "circuit/circuit.h"
#include "kinds/element_kind.h"

namespace qsim {

// Appends suggestions drawn from the close names in outputNames, then a pointer to the describe
// command.
std::string unknownOutputMessage(const std::string& output, const std::string& instance,
                                 const std::vector<std::string>& outputNames) {
  return withCloseNames("unknown output '" + output + "' of " + instance, output, outputNames) +
         " (quorvel-sim describe lists the plug-in's outputs)";
}

void Circuit::record(const std::string& name, const std::string& unit, int unknown, int instance, int output,
                     const Device* device) {
  // An upper-cased copy of the name is stored with each signal.
  signals.push_back({name, unit, unknown, instance, output, device, toUpper(name)});
}

void Circuit::addNodeSignal(const std::string& node) {
  const int index = structure.nodes.at(node);
  // A rotational node carries angular speed, so its unit is rad/s instead of volts.
  const bool rotational = unknowns[static_cast<std::size_t>(index)].nature == Nature::Rotational;
  record("V(" + node + ")", rotational ? "rad/s" : "V", index, -1, 0);
}

void Circuit::addBranchSignal(const std::string& name) {
  const int index = structure.branch(name);
  const bool rotational = unknowns[static_cast<std::size_t>(index)].nature == Nature::Rotational;
  record("I(" + name + ")", rotational ? "Nm" : "A", index, -1, 0);
}

void Circuit::addOutputSignal(std::size_t instance, int index) {
  // Output indexes are 1-based, as returned by outputIndex and findOutput, hence index - 1.
  const auto& output = instances[instance]->description().outputs()[static_cast<std::size_t>(index - 1)];
  record(netlist_.instances[instance].name + "." + output.name, output.unit(), -1, static_cast<int>(instance), index);
}

void Circuit::addExpressionSignal(const std::string& text) {
  // Each expression is owned by signalExpressions_ through unique_ptr, so the raw pointer set
  // below stays valid when either vector grows.
  signalExpressions_.push_back(std::make_unique<CircuitExpression>(text, expressions_, *this));
  record("{" + text + "}", "", -1, -1, 0);
  signals.back().expression = signalExpressions_.back().get();
}

void Circuit::selectSignals(std::vector<NetlistError>& errors) {
  // With no .save, every node is saved in nodeOrder, then the branch currents of kinds saved by
  // default, then whichever of the fixed outputs each instance's description has.
  if (netlist_.saves.empty()) {
    for (const auto& node : structure.nodeOrder) addNodeSignal(node);
    for (const auto& element : netlist_.elements)
      if (element.kind->savedByDefault) addBranchSignal(element.name);
    for (std::size_t i = 0; i < instances.size(); ++i)
      for (const char* name : {"I1A", "I1B", "I1C", "MI", "OMEGA", "PHI"}) {
        const int index = instances[i]->description().outputIndex(name);
        if (index > 0) addOutputSignal(i, index);
      }
    return;
  }
  // Otherwise only the saves are taken, in order; a bad save adds an error and the rest still run.
  for (const auto& save : netlist_.saves) addSignal(save, errors);
}

void Circuit::addSignal(const Token& save, std::vector<NetlistError>& errors) {
  const std::string& text = save.text;
  if (text.rfind("V(", 0) == 0) {
    // The node is the text between "V(" and the last character: "V(out)" gives "out".
    const std::string node = text.substr(2, text.size() - 3);
    if (structure.nodes.count(node) != 0) {
      addNodeSignal(node);
    } else {
      errors.emplace_back(save.where, withCloseNames("unknown node '" + node + "'", node, structure.nodeOrder));
    }
  } else if (text.rfind("I(", 0) == 0) {
    const std::string name = text.substr(2, text.size() - 3);
    const std::vector<std::string> candidates = structure.branchNames();
    // A device with its own current can supply one without a branch unknown; a branch unknown is
    // preferred, and the device-backed signal has unknown -1.
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const auto& d) { return d->name() == name && d->hasCurrent(); });
    if (structure.branch(name) >= 0) {
      addBranchSignal(name);
    } else if (device != devices.end()) {
      record("I(" + name + ")", "A", -1, -1, 0, device->get());
    } else {
      errors.emplace_back(save.where, withCloseNames("unknown voltage source or inductor '" + name +
                                                         "' (currents are saved for V, L, E, H, B, R, S and D elements)",
                                                     name, candidates));
    }
  } else {
    // Splits INSTANCE.OUTPUT at the last dot; with no dot, both parts are the whole text.
    const auto dot = text.rfind('.');
    const std::string instanceName = text.substr(0, dot);
    const std::string output = text.substr(dot + 1);
    // instances.size() marks "not found"; if names repeat, the last match wins.
    std::size_t instance = instances.size();
    std::vector<std::string> instanceNames;
    for (std::size_t i = 0; i < netlist_.instances.size(); ++i) {
      instanceNames.push_back(netlist_.instances[i].name);
      if (netlist_.instances[i].name == instanceName) instance = i;
    }
    if (instance == instances.size()) {
      errors.emplace_back(save.where,
                          withCloseNames("unknown instance '" + instanceName + "'", instanceName, instanceNames));
      return;
    }
    // Matches on the key taken from the save's name, then keeps the description's own spelling of
    // the output.
    const std::string outputKey = save.name.substr(dot + 1);
    std::vector<std::string> outputNames;
    std::string exact;
    for (const auto& candidate : instances[instance]->description().outputs()) {
      outputNames.push_back(candidate.name);
      if (candidate.key == outputKey) exact = candidate.name;
    }
    // The plug-in's FindOutput decides; the host's list only restores the case.
    const int index = exact.empty() ? 0 : instances[instance]->plugin().findOutput(exact);
    // A result of 0 or less means the output was not found.
    if (index <= 0) {
      errors.emplace_back(save.where, unknownOutputMessage(output, instanceName, outputNames));
      return;
    }
    addOutputSignal(instance, index);
  }
}

}  // namespace qsim
