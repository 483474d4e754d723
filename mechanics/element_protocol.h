#pragma once
// The drive-train elements: one handler per element, one signature, switched
// on an operation code. The dispatcher calls them at fixed points of Setup,
// Initialize, Evaluate and AcceptStep under each element's enable flag.
//
// Between two state changes or saturations a simulation runs through many
// iterations, so the branches that take them are marked [[unlikely]]: the
// compiler then lays out the path of an unchanged state as straight code,
// which the processor fetches faster than one that jumps at every test.
#include <cstdint>

#include "abi/entry_list.h"
#include "abi/host_blocks.h"
#include "abi/instance_block.h"
#include "abi/variable_layout.h"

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

// The four entries of a torque between the friction node and ground.
constexpr Pattern<4> frictionTerminals(std::uint8_t flags) { return twoTerminal(var::FrictionNode, var::GND, flags); }

// A node held by the lock element: the ideal coupling from `node` to the
// lock node `lockNode` with the flow x[branch] (entries 0-3), then the lock
// node's conductance to ground (entries 4-7), valued by the lock element.
constexpr Pattern<8> lockedCoupling(int node, int lockNode, int branch) {
  return concat(idealCoupling(node, lockNode, branch), twoTerminal(lockNode, var::GND, EntryInRhs));
}
inline constexpr int kLockConductanceEntry = 4;

// Declares a lockedCoupling block: the coupling valued +1 +1 -1 -1, the
// conductance 0 until the lock element writes it.
inline void declareLockedCoupling(InstanceBlock& block, JacobianArrays jacobian, PatternElement e,
                                  const Pattern<8>& pattern) {
  const int first = declareElementBlock(block, jacobian, e, pattern);
  writeCoupling(jacobian, first);
  writeConductance(jacobian, first + kLockConductanceEntry, 0.0);
}

// A torque M [Nm] carried from the friction node to ground: +M into the
// ground row, -M into the friction node's row.
inline void addFrictionNodeTorque(std::uint8_t* dataBlock, const HostInstanceRecord& record, double m) {
  const HostVector rhs = bindVectors(dataBlock, record).rhs;
  rhs.add(var::GND, m);
  rhs.add(var::FrictionNode, -m);
}

}  // namespace quorvel
