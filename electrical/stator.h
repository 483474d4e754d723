#pragma once
// The electrical half of the machine: electrical angle, initial d/q/zero
// state, quantities from the host's iterate, and the electrical rows of the
// Jacobian and right-hand side (rows 0-5, 9-18 and the intrinsic-torque
// coupling into rows 8 and 21).
#include <array>

#include "plugin/abi/host_blocks.h"
#include "plugin/abi/instance_block.h"

namespace quorvel {

// Sets electricalAngle with its sine and cosine from a rotor angle [rad].
void setElectricalAngle(InstanceBlock& block, double rotorAngle);

// Initialize: angle from PHI0, d/q/zero currents from the initial phase
// currents, fluxes and magnetFluxLinkage.
void initElectricalState(InstanceBlock& block);

// Evaluate: every kept electrical quantity from x and xdot. Needs PHI.
void computeElectricalQuantities(InstanceBlock& block, const HostVectors& vectors);

// Values of the electrical entries, computed from the kept quantities.
struct ElectricalJacobianValues {
  std::array<std::array<double, 4>, 6> pinRows;  // columns 12, 13, 14, 20 of rows 0..5
  std::array<double, 7> axisD;                   // row 12: columns 9, 10, 12, 15, 16, 19, 20
  std::array<double, 7> axisQ;                   // row 13: columns 9, 10, 13, 15, 16, 19, 20
  std::array<double, 3> axisZero;                // row 14: columns 11, 14, 17
  double fluxD, fluxQ, fluxZero;                 // (15,12), (16,13), (17,14)
  std::array<double, 4> torque;                  // row 18: columns 12, 13, 15, 16
};
ElectricalJacobianValues electricalJacobianValues(const InstanceBlock& block, double derivativeFactor);

// Initialize: rows, columns, flags and first values of the 18 electrical
// blocks from entry 0 on.
void declareElectricalPattern(InstanceBlock& block, const JacobianArrays& jacobian);

// Evaluate: the changing electrical values.
void writeElectricalJacobian(const InstanceBlock& block, const JacobianArrays& jacobian, double derivativeFactor);

// Evaluate: rhs of rows 0-5 and 9-18, the negated residuals.
void writeElectricalRhs(const InstanceBlock& block, const HostVectors& vectors);

// Initialize: x[12..17] and rhs[15].
void writeElectricalInitialValues(const InstanceBlock& block, const HostVectors& vectors);

}  // namespace quorvel
