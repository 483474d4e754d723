#include "mechanics/rotor.h"

#include "abi/entry_list.h"
#include "abi/variable_layout.h"

namespace quorvel {

void readRotorQuantities(InstanceBlock& block, HostVectors vectors) {
  const HostVector x = vectors.x;
  const double J = block.value(Param::J);
  block.dALPHA = vectors.xdot[var::MACC] / J;
  block.ALPHA = x[var::MACC] / J;
  block.OMEGA = x[var::FrictionNode] - x[var::GND];
  block.PHI = x[var::AngleNode] - x[var::GND];
  block.MACC = x[var::MACC];
  block.MACX = x[var::MACX];
  block.M1 = x[var::M1];
  block.M2 = x[var::M2];
  block.MI = x[var::MI];
}

void sumFrictionTorque(InstanceBlock& block) {
  const EnableFlags& on = block.enableFlags;
  double m = 0.0;
  if (on.viscousEnabled) m += block.MVSC;
  if (on.coulombEnabled) m += block.MFRCCLB;
  if (on.polynomialEnabled) m += block.MFRCPOL;
  if (on.characteristicEnabled) m += block.MFRCCH_VAL;
  if (on.externalEnabled) m += block.MEXT_VAL;
  block.MFRC = m;
}

namespace {

// The branch torques M1, M2, MACX and MACC: ideal couplings along the shaft.
constexpr auto kRot1 = idealCoupling(var::ROT1, var::ShaftNode, var::M1);
// M2 is counted from the shaft node to ROT2: the coupling from ROT2 to the
// shaft node valued with the sign -1.
constexpr auto kRot2 = idealCoupling(var::ROT2, var::ShaftNode, var::M2);
constexpr auto kMacx = idealCoupling(var::ShaftNode, var::FrictionNode, var::MACX);
constexpr auto kMacc = idealCoupling(var::FrictionNode, var::InertiaNode, var::MACC);
// d(x31)/dt = MACC with x31 = J * (x23 - x8); the (31,31) entry is -1/J.
constexpr auto kInertia = integratedState(var::InertiaNode, var::GND, var::AngularMomentum);
// d(x32)/dt = OMEGA - x30 with x32 = x20 - x8; the (32,32) entry is -1.
constexpr auto kAngleState = integratedState(var::AngleNode, var::GND, var::AngleState);
// The -OMEGA = -(x19 - x8) term of the angle row and its ground return,
// carried in rhs.
constexpr auto kAngleIntegration = crossTerms(var::AngleNode, var::GND, var::FrictionNode, var::GND, EntryInRhs);

// The values of an integratedState block that do not change: (state,node)
// = 1, (state,ground) = -1 and the diagonal. The derivative entries 0 and 2
// are valued by Evaluate.
void writeStateConstants(JacobianArrays jacobian, int first, double diagonal) {
  jacobian.setValue(first + 1, 1.0);
  writeValues(jacobian, first + 3, -1.0, diagonal);
}

void writeStateDerivatives(BlockValues state, double derivativeFactor) {
  state.set(0, derivativeFactor);
  state.set(2, -derivativeFactor);
}

}  // namespace

void declareRotorPattern(InstanceBlock& block, JacobianArrays jacobian) {
  writeCoupling(jacobian, declareOwnBlock(block, jacobian, BlockRot1, kRot1));
  writeCoupling(jacobian, declareOwnBlock(block, jacobian, BlockRot2, kRot2), -1.0);
  writeCoupling(jacobian, declareOwnBlock(block, jacobian, BlockMacx, kMacx));
  writeCoupling(jacobian, declareOwnBlock(block, jacobian, BlockMacc, kMacc));
  writeStateConstants(jacobian, declareOwnBlock(block, jacobian, BlockInertia, kInertia),
                      -1.0 / block.value(Param::J));
  writeStateConstants(jacobian, declareOwnBlock(block, jacobian, BlockAngleState, kAngleState), -1.0);
  writeConductance(jacobian, declareOwnBlock(block, jacobian, BlockAngleIntegration, kAngleIntegration), -1.0);
}

void writeRotorJacobian(const InstanceBlock& block, JacobianArrays jacobian, double derivativeFactor) {
  const BlockValues inertia = jacobian.valuesFrom(block.blockStart[BlockInertia]);
  writeStateDerivatives(inertia, derivativeFactor);
  inertia.set(4, -1.0 / block.value(Param::J));
  writeStateDerivatives(jacobian.valuesFrom(block.blockStart[BlockAngleState]), derivativeFactor);
}

void writeRotorRhs(const InstanceBlock& block, HostVectors vectors) {
  const HostVector rhs = vectors.rhs;
  rhs.set(var::ROT1, 0.0);
  rhs.set(var::ROT2, 0.0);
  rhs.set(var::GND, -block.MI - block.OMEGA);
  rhs.set(var::FrictionNode, 0.0);
  rhs.set(var::AngleNode, block.OMEGA);
  rhs.set(var::ShaftNode, block.MI);
  // Unrolled, the zeros are plain stores. As a loop GCC makes them a
  // `rep stos`, whose start-up cost about 3 ns of every Evaluate here.
#pragma GCC unroll 16
  for (int row = var::StickNode; row <= var::AngleState; ++row) rhs.set(row, 0.0);
}

void writeRotorInitialValues(const InstanceBlock& block, HostVectors vectors) {
  vectors.x.set(var::AngularMomentum, block.value(Param::OMEGA0) * block.value(Param::J));
  vectors.x.set(var::AngleState, block.value(Param::PHI0));
  vectors.rhs.set(var::StickTorque, 0.0);
  vectors.rhs.set(var::LimitFlow, 0.0);
}

}  // namespace quorvel
