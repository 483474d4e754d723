#pragma once
#include "abi/instance_block.h"

namespace quorvel {

// Clears the six event bytes; true when any was set.
bool clearEvents(InstanceBlock& block);

// Clears the three range-missed bytes (a step rejection).
void clearRangeMissed(InstanceBlock& block);

// AcceptStep: reports each range jumped over at the minimum step size, in
// the order Coulomb, stick, limit, and clears its byte.
void reportRangeWarnings(InstanceBlock& block);

}  // namespace quorvel
