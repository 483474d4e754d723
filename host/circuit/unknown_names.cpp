/*
 * Turns an unknown's index into readable text for messages. An out-of-range index gets a fixed
 * phrase, and an unknown that is not internal gets its own name. A plug-in's internal variable is
 * described by its number, instance, model and netlist line. An OWNER#ROLE name becomes a phrase
 * naming the role and owner.
 */
#include "circuit/unknown_names.h"

#include "circuit/circuit.h"
#include "devices/plugin_device.h"

namespace qsim {

std::string unknownName(const Circuit& circuit, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= circuit.unknowns.size()) return "an unknown outside the circuit";
  const Unknown& unknown = circuit.unknowns[static_cast<std::size_t>(index)];
  if (unknown.kind != Unknown::Kind::Internal) return unknown.name;
  const auto& instances = circuit.netlist().instances;
  // Every plug-in's variables are searched, and the first that maps to this index wins.
  for (const PluginDevice* device : circuit.instances) {
    for (int k = 0; k < device->plugin().variableCount(); ++k) {
      if (device->unknown(k) != index) continue;
      for (const Instance& instance : instances) {
        if (instance.name != device->name()) continue;
        return "internal variable " + std::to_string(k) + " of " + shown(instance.name) + " (model " +
               shown(instance.model) + ", line " + std::to_string(instance.where.line) + ")";
      }
    }
  }
  // An element's own internal node, written OWNER#ROLE.
  const auto mark = unknown.name.find('#');
  if (mark != std::string::npos)
    return "the " + unknown.name.substr(mark + 1) + " node of " + shown(unknown.name.substr(0, mark));
  return unknown.name;
}

}  // namespace qsim
