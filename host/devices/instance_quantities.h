#pragma once
// The plug-in outputs that are unknowns of the circuit, or differences of
// two, for a library with this project's variable layout (nine pins
// A11 ... GND, 33 variables). An expression reads them as unknowns, with
// their Jacobian entries; every other output is the value of the
// instance's last Evaluate.
#include <string>
#include <utility>
#include <vector>

#include "plugins/plugin_library.h"

namespace qsim {

// (plug-in variable, coefficient) pairs; empty when the output is not one.
std::vector<std::pair<int, double>> outputAsVariables(const Description& description, int variableCount,
                                                      const std::string& output);

}  // namespace qsim
