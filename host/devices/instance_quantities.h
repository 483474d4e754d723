#pragma once
// Which outputs of a plug-in instance are its variables, or differences of
// two: an expression reads those as unknowns of the circuit, with their
// Jacobian entries; every other output is the value of the instance's last
// Evaluate.
//
// The interface gives no such list, so it is measured: a throwaway instance
// of the same library with the same parameter text is set up, initialised
// and evaluated at two iterates of distinct random values, and an output
// that equals x[i], or x[i] - x[j], exactly at both is that combination.
// The throwaway instance hears the services it is given (the answers the
// real instance gets, without reports or counts) and is released before
// the function returns. It starts where the real instance starts: a plug-in
// whose outputs change what they are with its state later in a run is
// classified as it behaves after Initialize.
#include <string>
#include <utility>
#include <vector>

#include "plugins/plugin_library.h"

namespace qsim {

// (plug-in variable, coefficient) pairs: {{i, 1}} or {{i, 1}, {j, -1}};
// empty when the output is neither.
using VariableTerms = std::vector<std::pair<int, double>>;

// For every output of `library`, OutputIndex k at k - 1. All are empty when
// a call of the throwaway instance fails or asks for a shorter step.
std::vector<VariableTerms> outputsAsVariables(const PluginLibrary& library, const std::string& instanceName,
                                              const std::string& parameterText, HostServices& services);

}  // namespace qsim
