#pragma once
// The work of each UDMMain call type, given the locked InstanceBlock and
// HostInstanceRecord. The call types that need the host's data and Jacobian
// blocks lock them here and unlock them on every path.
#include <cstdint>

#include "abi/host_interface.h"
#include "abi/instance_block.h"

namespace quorvel {

struct CallFrame {
  InstanceBlock& block;
  HostInstanceRecord& record;
  GlobalHandle instance;
};

std::int32_t dispatchCall(std::int32_t callType, const CallFrame& frame, char* text, const double* in, double* out);

// The work of the call types on blocks that are already locked; Evaluate
// returns true when it asked the host for a smaller step.
void runSetup(InstanceBlock& block, HostInstanceRecord& record, char* text);
void runInitialize(const CallFrame& frame, std::uint8_t* dataBlock, std::uint8_t* jacobianBlock);
bool runEvaluate(const CallFrame& frame, std::uint8_t* dataBlock, std::uint8_t* jacobianBlock, const double* in,
                 double* out);
void runAcceptStep(const CallFrame& frame, std::uint8_t* dataBlock, std::uint8_t* jacobianBlock);

}  // namespace quorvel
