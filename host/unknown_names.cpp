/*
 * Turns an index into the circuit's unknowns into readable text. An index out of range gets a
 * fixed phrase, and a named unknown gets its own name. An internal variable is described by its
 * instance, model and source line.
 */
#include "unknown_names.h"

#include "circuit.h"

namespace qsim {

std::string unknownName(const Circuit& circuit, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= circuit.unknowns.size()) return "an unknown outside the circuit";
  const Unknown& unknown = circuit.unknowns[static_cast<std::size_t>(index)];
  // Only internal unknowns tied to an instance take the long form.
  if (unknown.kind != Unknown::Kind::Internal || unknown.instance < 0) return unknown.name;
  const Instance& instance = circuit.netlist().instances[static_cast<std::size_t>(unknown.instance)];
  return "internal variable " + std::to_string(unknown.variable) + " of " + shown(instance.name) + " (model " +
         shown(instance.model) + ", line " + std::to_string(instance.where.line) + ")";
}

}  // namespace qsim
