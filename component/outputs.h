#pragma once
#include "abi/host_interface.h"
#include "abi/instance_block.h"

namespace quorvel {

// OutputIndex (1..77) of the output with exactly this name, or 0.
int findOutput(const char* name);

// Index conversion of GetOutput: the argument truncated into 32 bits, of which
// the low 16 bits count; NaN and values that do not fit select 0.
int outputIndexFromHost(double argument);

// Value of output 1..77 into `value`; false (and 0.0) for any other index.
bool outputValue(const InstanceBlock& block, int outputIndex, double& value);

// Fills the static NodeInfo record for entry `index` and returns it, or null
// past the last entry.
NodeInfo* describeEntry(std::uint32_t index);

}  // namespace quorvel
