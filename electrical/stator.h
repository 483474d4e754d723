#pragma once
// The electrical half of the machine: electrical angle, initial d/q/zero
// state, quantities from the host's iterate, and the electrical rows of the
// Jacobian and right-hand side (rows 0-5, 9-18 and the intrinsic-torque
// coupling into rows 8 and 21).
#include "abi/host_blocks.h"
#include "abi/instance_block.h"

namespace quorvel {

// Sets electricalAngle with its sine and cosine from a rotor angle [rad].
void setElectricalAngle(InstanceBlock& block, double rotorAngle);

// Initialize: angle from PHI0, d/q/zero currents from the initial phase
// currents, fluxes and magnetFluxLinkage.
void initElectricalState(InstanceBlock& block);

// Evaluate: every kept electrical quantity from x and xdot. Needs PHI.
void computeElectricalQuantities(InstanceBlock& block, HostVectors vectors);

// Initialize: rows, columns, flags and first values of the 18 electrical
// blocks from entry 0 on.
void declareElectricalPattern(InstanceBlock& block, JacobianArrays jacobian);

// Evaluate: the changing electrical Jacobian values and the right-hand side
// of rows 0-5 and 9-18, the negated residuals. derivativeFactor is the
// host's factor of the time derivatives [1/s].
void writeElectricalRows(const InstanceBlock& block, JacobianArrays jacobian, HostVectors vectors,
                         double derivativeFactor);

// Initialize: x[12..17] and rhs[15].
void writeElectricalInitialValues(const InstanceBlock& block, HostVectors vectors);

}  // namespace quorvel
