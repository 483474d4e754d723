#pragma once
// The drive-train elements: one handler per element, one signature, switched
// on an operation code. The dispatcher calls them at fixed points of Setup,
// Initialize, Evaluate and AcceptStep under each element's enable flag.
#include <cstdint>

#include "plugin/abi/host_blocks.h"
#include "plugin/abi/instance_block.h"
#include "plugin/abi/variable_layout.h"

namespace quorvel {

enum ElementOperation : unsigned {
  OpReset = 1,               // Setup: parameter defaults, clear flags and stored values
  OpCheckEnabled = 7,        // Initialize: OR the enable flag from the parameters
  OpInitState = 8,           // Initialize: current and accepted discrete state from OMEGA0/PHI0
  OpInitCoefficients = 9,    // Initialize: coefficients of the initial state, both copies
  OpDeclarePattern = 10,     // Initialize: rows, columns, flags, first values, entry count
  OpInitRhs = 12,            // Initialize: initial right-hand-side offsets
  OpRestoreState = 15,       // Evaluate: accepted state back into the current one
  OpUpdate = 17,             // Evaluate: torque, transitions, events
  OpUpdateCoefficients = 19, // Evaluate: Jacobian coefficients of the current state
  OpStampJacobian = 21,      // Evaluate: Jacobian values
  OpStampRhs = 22,           // Evaluate: right-hand-side terms
  OpCommit = 23,             // AcceptStep: current values become the accepted ones
};

// dataBlock and jacobianBlock are the locked host blocks, null in Setup. The
// result is always true; an operation a handler does not implement does nothing.
using ElementHandler = bool (*)(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t* dataBlock,
                                std::uint8_t* jacobianBlock, unsigned operation);

bool ViscousFrictionElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);
bool PolynomialFrictionElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);
bool CoulombFrictionElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);
bool StickFrictionElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);
bool CharacteristicFrictionElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*,
                                   unsigned);
bool ExternalTorqueElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);
bool PositionLimitElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);
bool LockElement(InstanceBlock*, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*, unsigned);

// The lock element runs whenever stick friction or the position limits do.
inline bool lockActive(const InstanceBlock& block) {
  return block.enableFlags.stickEnabled != 0 || block.enableFlags.limitsEnabled != 0;
}

// A torque M [Nm] carried from the friction node to ground: +M into the
// ground row, -M into the friction node's row.
inline void addFrictionNodeTorque(std::uint8_t* dataBlock, const HostInstanceRecord& record, double m) {
  const HostVector rhs = bindVectors(dataBlock, record).rhs;
  rhs.add(var::GND, m);
  rhs.add(var::FrictionNode, -m);
}

}  // namespace quorvel
