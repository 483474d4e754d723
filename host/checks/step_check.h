#pragma once
// The largest step and hmin of a run against each other and against the
// resolution of the time at TSTOP, and the corners of its periodic sources,
// each a step of the run, against a bound.
#include <vector>

#include "netlist/netlist.h"

namespace qsim {

void checkSteps(const Netlist& netlist, std::vector<NetlistError>& errors);

}  // namespace qsim
