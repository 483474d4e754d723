#pragma once
// Checks of the netlist's graph that the solver cannot recover from, made
// before the circuit is built so that each names the elements involved:
//
//  - a loop of voltage (speed) sources, independent or controlled (V, E, H,
//    B with V=), whose sources cannot all hold their values, including one
//    source with both ends on one node;
//  - a part of the circuit joined to the rest only by inductors (springs)
//    and current (torque) sources whose initial currents break the current
//    law at that cut: the first step would have to change those currents at
//    once, with an impulse of voltage.
//
// The plug-in's pins count as joined to each other, so a cut through an
// instance is never reported.
#include <vector>

#include "netlist/netlist.h"

namespace qsim {

void checkStructure(const Netlist& netlist, Expressions& expressions, std::vector<NetlistError>& errors);

}  // namespace qsim
