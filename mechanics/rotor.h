#pragma once
// The rotor: a rigid body of inertia J between ROT1, ROT2 and GND. Ideal
// couplings make M1, M2, MACX and MACC explicit unknowns; the angular
// momentum x[31] and the angle state x[32] are the integrated states.
#include "abi/host_blocks.h"
#include "abi/instance_block.h"

namespace quorvel {

// Evaluate, first: OMEGA, PHI, ALPHA, dALPHA and the branch torques from x.
void readRotorQuantities(InstanceBlock& block, HostVectors vectors);

// Evaluate: MFRC, the sum of the enabled friction and external torques
// (the stick coupling torque and the limits excluded).
void sumFrictionTorque(InstanceBlock& block);

// Initialize: the seven rotor blocks, after the electrical ones.
void declareRotorPattern(InstanceBlock& block, JacobianArrays jacobian);

// Evaluate: the derivative entries and -1/J.
void writeRotorJacobian(const InstanceBlock& block, JacobianArrays jacobian, double derivativeFactor);

// Evaluate: rhs of rows 6-8 and 19-32, including the MI terms of rows 8 and 21.
void writeRotorRhs(const InstanceBlock& block, HostVectors vectors);

// Initialize: x[31] = J*OMEGA0, x[32] = PHI0, rhs[29] = rhs[30] = 0.
void writeRotorInitialValues(const InstanceBlock& block, HostVectors vectors);

}  // namespace quorvel
