#pragma once
#include "abi/instance_block.h"

namespace quorvel {

// Evaluate, before the limit update: limits that the host made disordered
// (PHIL >= PHIU) are reported with the time and repaired by clamping PHIU
// into [0, 1e16] and PHIL into [-1e16, 0].
void checkLimitValidity(InstanceBlock& block);

}  // namespace quorvel
