#include "mechanics/rotor.h"

#include "plugin/abi/entry_list.h"
#include "plugin/abi/variable_layout.h"

namespace quorvel {

void readRotorQuantities(InstanceBlock& block, const HostVectors& vectors) {
  const auto& x = vectors.x;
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

constexpr std::uint8_t R = EntryInRhs;
constexpr std::uint8_t D = EntryDerivative;

// Ideal couplings: the branch flow enters its first node's row with +1 and
// its second node's row with -1; the branch row states that both node values
// are equal.
constexpr PatternEntry kRot1[] = {{6, 25, 0}, {25, 6, 0}, {21, 25, 0}, {25, 21, 0}};
constexpr PatternEntry kRot2[] = {{7, 26, 0}, {26, 7, 0}, {21, 26, 0}, {26, 21, 0}};
constexpr PatternEntry kMacx[] = {{21, 27, 0}, {27, 21, 0}, {19, 27, 0}, {27, 19, 0}};
constexpr PatternEntry kMacc[] = {{19, 28, 0}, {28, 19, 0}, {23, 28, 0}, {28, 23, 0}};
// d(x31)/dt = MACC; x31 = J * (x23 - x8).
constexpr PatternEntry kInertia[] = {{23, 31, D}, {31, 23, 0}, {8, 31, D}, {31, 8, 0}, {31, 31, 0}};
// d(x32)/dt = OMEGA - x30; x32 = x20 - x8.
constexpr PatternEntry kAngleState[] = {{20, 32, D}, {32, 20, 0}, {8, 32, D}, {32, 8, 0}, {32, 32, 0}};
// The -OMEGA term of the angle row, carried in rhs.
constexpr PatternEntry kAngleIntegration[] = {{20, 19, R}, {20, 8, R}, {8, 19, R}, {8, 8, R}};


}  // namespace

void declareRotorPattern(InstanceBlock& block, const JacobianArrays& jacobian) {
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockRot1, kRot1), {1.0, 1.0, -1.0, -1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockRot2, kRot2), {-1.0, -1.0, 1.0, 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockMacx, kMacx), {1.0, 1.0, -1.0, -1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockMacc, kMacc), {1.0, 1.0, -1.0, -1.0});
  // Derivative entries (positions 0 and 2) are valued by Evaluate.
  const int inertia = declareOwnBlock(block, jacobian, BlockInertia, kInertia);
  jacobian.setValue(inertia + 1, 1.0);
  writeValues(jacobian, inertia + 3, {-1.0, -1.0 / block.value(Param::J)});
  const int angle = declareOwnBlock(block, jacobian, BlockAngleState, kAngleState);
  jacobian.setValue(angle + 1, 1.0);
  writeValues(jacobian, angle + 3, {-1.0, -1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockAngleIntegration, kAngleIntegration), {-1.0, 1.0, 1.0, -1.0});
}

void writeRotorJacobian(const InstanceBlock& block, const JacobianArrays& jacobian, double c) {
  const int inertia = block.blockStart[BlockInertia];
  jacobian.setValue(inertia + 0, c);
  jacobian.setValue(inertia + 2, -c);
  jacobian.setValue(inertia + 4, -1.0 / block.value(Param::J));
  const int angle = block.blockStart[BlockAngleState];
  jacobian.setValue(angle + 0, c);
  jacobian.setValue(angle + 2, -c);
}

void writeRotorRhs(const InstanceBlock& block, const HostVectors& vectors) {
  const auto& rhs = vectors.rhs;
  rhs.set(var::ROT1, 0.0);
  rhs.set(var::ROT2, 0.0);
  rhs.set(var::GND, -block.MI - block.OMEGA);
  rhs.set(var::FrictionNode, 0.0);
  rhs.set(var::AngleNode, block.OMEGA);
  rhs.set(var::ShaftNode, block.MI);
  for (int row = var::StickNode; row <= var::AngleState; ++row) rhs.set(row, 0.0);
}

void writeRotorInitialValues(const InstanceBlock& block, const HostVectors& vectors) {
  vectors.x.set(var::AngularMomentum, block.value(Param::OMEGA0) * block.value(Param::J));
  vectors.x.set(var::AngleState, block.value(Param::PHI0));
  vectors.rhs.set(var::StickTorque, 0.0);
  vectors.rhs.set(var::LimitFlow, 0.0);
}

}  // namespace quorvel
