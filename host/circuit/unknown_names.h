#pragma once
// The name under which a message shows one of the circuit's unknowns: the
// node or branch as the netlist writes it, or for a plug-in's internal
// variable the instance, its line and the variable's index in the plug-in's
// own numbering.
#include <string>

namespace qsim {

class Circuit;

std::string unknownName(const Circuit& circuit, int index);

}  // namespace qsim
