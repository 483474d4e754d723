#include "electrical/stator.h"

#include <cmath>

#include "electrical/transforms.h"
#include "plugin/abi/entry_list.h"
#include "plugin/abi/variable_layout.h"

namespace quorvel {

void setElectricalAngle(InstanceBlock& block, double rotorAngle) {
  const double theta = reduceElectricalAngle(block.value(Param::P) * rotorAngle);
  block.electricalAngle = theta;
  block.sinElectricalAngle = std::sin(theta);
  block.cosElectricalAngle = std::cos(theta);
}

void initElectricalState(InstanceBlock& block) {
  setElectricalAngle(block, block.value(Param::PHI0));
  const DqzCurrents i = phaseToDqz(block.sinElectricalAngle, block.cosElectricalAngle, block.value(Param::I1A0),
                                   block.value(Param::I1B0), block.value(Param::I1C0));
  block.I1D = i.d;
  block.I1Q = i.q;
  block.I1ZERO = i.zero;
  block.magnetFluxLinkage = block.value(Param::KE) / block.value(Param::P);
  block.PSI1D = block.magnetFluxLinkage + block.value(Param::L1D) * block.I1D;
  block.PSI1Q = block.value(Param::L1Q) * block.I1Q;
  block.PSI1ZERO = block.value(Param::L1ZERO) * block.I1ZERO;
}

void computeElectricalQuantities(InstanceBlock& block, const HostVectors& v) {
  setElectricalAngle(block, block.PHI);
  const double s = block.sinElectricalAngle;
  const double c = block.cosElectricalAngle;
  const auto& x = v.x;
  const auto& xdot = v.xdot;

  block.V1A = x[var::A11] - x[var::A12];
  block.V1B = x[var::B11] - x[var::B12];
  block.V1C = x[var::C11] - x[var::C12];
  block.dV1A = xdot[var::A11] - xdot[var::A12];
  block.dV1B = xdot[var::B11] - xdot[var::B12];
  block.dV1C = xdot[var::C11] - xdot[var::C12];

  block.V1ALPHA = x[var::V1ALPHA];
  block.V1BETA = x[var::V1BETA];
  block.V1ZERO = x[var::V1ZERO];
  block.dV1ALPHA = xdot[var::V1ALPHA];
  block.dV1BETA = xdot[var::V1BETA];
  block.dV1ZERO = xdot[var::V1ZERO];

  block.V1D = c * block.V1ALPHA + s * block.V1BETA;
  block.V1Q = -s * block.V1ALPHA + c * block.V1BETA;
  block.dV1D = c * block.dV1ALPHA + s * block.dV1BETA;
  block.dV1Q = c * block.dV1BETA - s * block.dV1ALPHA;

  block.PSI1D = x[var::PSI1D];
  block.PSI1Q = x[var::PSI1Q];
  block.PSI1ZERO = x[var::PSI1ZERO];
  block.dPSI1D = xdot[var::PSI1D];
  block.dPSI1Q = xdot[var::PSI1Q];
  block.dPSI1ZERO = xdot[var::PSI1ZERO];

  block.magnetFluxLinkage = block.value(Param::KE) / block.value(Param::P);

  block.I1D = x[var::I1D];
  block.I1Q = x[var::I1Q];
  block.I1ZERO = x[var::I1ZERO];
  block.dI1D = xdot[var::I1D];
  block.dI1Q = xdot[var::I1Q];
  block.dI1ZERO = xdot[var::I1ZERO];

  block.I1ALPHA = c * block.I1D - s * block.I1Q;
  block.I1BETA = s * block.I1D + c * block.I1Q;
  block.dI1ALPHA = c * block.dI1D - s * block.dI1Q;
  block.dI1BETA = s * block.dI1D + c * block.dI1Q;
  const double a = kTransform.halfSqrt3;
  block.I1A = block.I1ALPHA + block.I1ZERO;
  block.I1B = -0.5 * block.I1ALPHA + a * block.I1BETA + block.I1ZERO;
  block.I1C = -0.5 * block.I1ALPHA - a * block.I1BETA + block.I1ZERO;
  block.dI1A = block.dI1ALPHA + block.dI1ZERO;
  block.dI1B = -0.5 * block.dI1ALPHA + a * block.dI1BETA + block.dI1ZERO;
  block.dI1C = -0.5 * block.dI1ALPHA - a * block.dI1BETA + block.dI1ZERO;

  block.MI = x[var::MI];
}

ElectricalJacobianValues electricalJacobianValues(const InstanceBlock& block, double D) {
  const double s = block.sinElectricalAngle;
  const double c = block.cosElectricalAngle;
  const double a = kTransform.halfSqrt3;
  const double P = block.value(Param::P);
  const double R1 = block.value(Param::R1);
  const double I1D = block.I1D;
  const double I1Q = block.I1Q;
  const double w = P * block.OMEGA;  // electrical speed [rad/s]

  ElectricalJacobianValues v{};
  // Columns 12-14: derivatives of the phase currents by I1D, I1Q, I1ZERO;
  // column 20: P times their derivative by the electrical angle.
  v.pinRows[0] = {c, -s, 1.0, -P * (I1D * s + I1Q * c)};
  v.pinRows[1] = {a * s - 0.5 * c, a * c + 0.5 * s, 1.0, P * (I1D * (a * c + 0.5 * s) + I1Q * (0.5 * c - a * s))};
  v.pinRows[2] = {-0.5 * c - a * s, 0.5 * s - a * c, 1.0, P * (I1D * (0.5 * s - a * c) + I1Q * (a * s + 0.5 * c))};
  v.pinRows[3] = {-c, s, -1.0, P * (I1D * s + I1Q * c)};
  v.pinRows[4] = {0.5 * c - a * s, -0.5 * s - a * c, -1.0, P * (I1D * (-0.5 * s - a * c) + I1Q * (a * s - 0.5 * c))};
  v.pinRows[5] = {0.5 * c + a * s, a * c - 0.5 * s, -1.0, P * (I1D * (a * c - 0.5 * s) + I1Q * (-0.5 * c - a * s))};

  v.axisD = {-c, -s, R1, D, -w, -P * block.PSI1Q, P * (s * block.V1ALPHA - c * block.V1BETA)};
  v.axisQ = {s, -c, R1, w, D, P * block.PSI1D, P * (c * block.V1ALPHA + s * block.V1BETA)};
  v.axisZero = {-1.0, R1, D};
  v.fluxD = -block.value(Param::L1D);
  v.fluxQ = -block.value(Param::L1Q);
  v.fluxZero = -block.value(Param::L1ZERO);
  const double k = 1.5 * P;
  v.torque = {k * block.PSI1Q, -k * block.PSI1D, -k * I1Q, k * I1D};
  return v;
}

namespace {

constexpr std::uint8_t R = EntryInRhs;
constexpr std::uint8_t RD = EntryInRhs | EntryDerivative;

constexpr PatternEntry kPinA11[] = {{0, 12, R}, {0, 13, R}, {0, 14, R}, {0, 20, R}};
constexpr PatternEntry kPinB11[] = {{1, 12, R}, {1, 13, R}, {1, 14, R}, {1, 20, R}};
constexpr PatternEntry kPinC11[] = {{2, 12, R}, {2, 13, R}, {2, 14, R}, {2, 20, R}};
constexpr PatternEntry kPinA12[] = {{3, 12, R}, {3, 13, R}, {3, 14, R}, {3, 20, R}};
constexpr PatternEntry kPinB12[] = {{4, 12, R}, {4, 13, R}, {4, 14, R}, {4, 20, R}};
constexpr PatternEntry kPinC12[] = {{5, 12, R}, {5, 13, R}, {5, 14, R}, {5, 20, R}};
// Diagonals of the pin rows and the coupling of each phase's two pins: in the
// pattern for the host's ordering, valued 0, never rewritten.
constexpr PatternEntry kWinding[] = {{0, 0, 0}, {0, 3, 0}, {3, 0, 0}, {3, 3, 0}, {1, 1, 0}, {1, 4, 0},
                                     {4, 1, 0}, {4, 4, 0}, {2, 2, 0}, {2, 5, 0}, {5, 2, 0}, {5, 5, 0}};
constexpr PatternEntry kAlpha[] = {{9, 0, R}, {9, 1, R}, {9, 2, R}, {9, 3, R}, {9, 4, R}, {9, 5, R}, {9, 9, R}};
constexpr PatternEntry kBeta[] = {{10, 1, R}, {10, 2, R}, {10, 4, R}, {10, 5, R}, {10, 10, R}};
constexpr PatternEntry kZero[] = {{11, 0, R}, {11, 1, R}, {11, 2, R}, {11, 3, R},
                                  {11, 4, R}, {11, 5, R}, {11, 11, R}};
constexpr PatternEntry kAxisD[] = {{12, 9, R},  {12, 10, R}, {12, 12, R}, {12, 15, RD},
                                   {12, 16, R}, {12, 19, R}, {12, 20, R}};
constexpr PatternEntry kAxisQ[] = {{13, 9, R},  {13, 10, R}, {13, 13, R}, {13, 15, R},
                                   {13, 16, RD}, {13, 19, R}, {13, 20, R}};
constexpr PatternEntry kAxisZero[] = {{14, 11, R}, {14, 14, R}, {14, 17, RD}};
constexpr PatternEntry kFluxD[] = {{15, 12, R}, {15, 15, R}};
constexpr PatternEntry kFluxQ[] = {{16, 13, R}, {16, 16, R}};
constexpr PatternEntry kFluxZero[] = {{17, 14, R}, {17, 17, R}};
constexpr PatternEntry kTorque[] = {{18, 12, R}, {18, 13, R}, {18, 15, R}, {18, 16, R}, {18, 18, R}};
// MI acts on the shaft node (row 21) and, as reaction, on GND (row 8).
constexpr PatternEntry kTorqueCoupling[] = {{8, 8, R}, {8, 18, R}, {21, 8, R}, {21, 18, R}};


// Pin rows: every Evaluate rewrites columns 12, 13 and 20; column 14 keeps +-1.
void writePinRows(const InstanceBlock& block, const JacobianArrays& jacobian, const ElectricalJacobianValues& v,
                  bool withConstants) {
  for (int row = 0; row < 6; ++row) {
    const int first = block.blockStart[BlockPinA11 + row];
    const auto& r = v.pinRows[static_cast<std::size_t>(row)];
    jacobian.setValue(first + 0, r[0]);
    jacobian.setValue(first + 1, r[1]);
    if (withConstants) jacobian.setValue(first + 2, r[2]);
    jacobian.setValue(first + 3, r[3]);
  }
}

}  // namespace

void declareElectricalPattern(InstanceBlock& block, const JacobianArrays& jacobian) {
  const ElectricalJacobianValues v = electricalJacobianValues(block, 0.0);
  declareOwnBlock(block, jacobian, BlockPinA11, kPinA11);
  declareOwnBlock(block, jacobian, BlockPinB11, kPinB11);
  declareOwnBlock(block, jacobian, BlockPinC11, kPinC11);
  declareOwnBlock(block, jacobian, BlockPinA12, kPinA12);
  declareOwnBlock(block, jacobian, BlockPinB12, kPinB12);
  declareOwnBlock(block, jacobian, BlockPinC12, kPinC12);
  writePinRows(block, jacobian, v, true);

  const int winding = declareOwnBlock(block, jacobian, BlockWinding, kWinding);
  for (int k = 0; k < 12; ++k) jacobian.setValue(winding + k, 0.0);

  const TransformConstants& t = kTransform;
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockAlpha, kAlpha),
              {-t.twoThirds, t.oneThird, t.oneThird, t.twoThirds, -t.oneThird, -t.oneThird, 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockBeta, kBeta),
              {-t.thirdSqrt3, t.thirdSqrt3, t.thirdSqrt3, -t.thirdSqrt3, 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockZero, kZero),
              {-t.oneThird, -t.oneThird, -t.oneThird, t.oneThird, t.oneThird, t.oneThird, 1.0});

  // The derivative entries (12,15), (13,16), (14,17) get their values in Evaluate.
  const int d = declareOwnBlock(block, jacobian, BlockAxisD, kAxisD);
  writeValues(jacobian, d, {v.axisD[0], v.axisD[1], v.axisD[2]});
  writeValues(jacobian, d + 4, {v.axisD[4], v.axisD[5], v.axisD[6]});
  const int q = declareOwnBlock(block, jacobian, BlockAxisQ, kAxisQ);
  writeValues(jacobian, q, {v.axisQ[0], v.axisQ[1], v.axisQ[2], v.axisQ[3]});
  writeValues(jacobian, q + 5, {v.axisQ[5], v.axisQ[6]});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockAxisZero, kAxisZero), {v.axisZero[0], v.axisZero[1]});

  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockFluxD, kFluxD), {v.fluxD, 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockFluxQ, kFluxQ), {v.fluxQ, 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockFluxZero, kFluxZero), {v.fluxZero, 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockTorque, kTorque),
              {v.torque[0], v.torque[1], v.torque[2], v.torque[3], 1.0});
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockTorqueCoupling, kTorqueCoupling), {-1.0, 1.0, 1.0, -1.0});
}

void writeElectricalJacobian(const InstanceBlock& block, const JacobianArrays& jacobian, double derivativeFactor) {
  const ElectricalJacobianValues v = electricalJacobianValues(block, derivativeFactor);
  writePinRows(block, jacobian, v, false);
  const int d = block.blockStart[BlockAxisD];
  for (int k = 0; k < 7; ++k) jacobian.setValue(d + k, v.axisD[static_cast<std::size_t>(k)]);
  const int q = block.blockStart[BlockAxisQ];
  for (int k = 0; k < 7; ++k) jacobian.setValue(q + k, v.axisQ[static_cast<std::size_t>(k)]);
  const int z = block.blockStart[BlockAxisZero];
  jacobian.setValue(z + 1, v.axisZero[1]);  // (14,11) keeps -1
  jacobian.setValue(z + 2, v.axisZero[2]);
  jacobian.setValue(block.blockStart[BlockFluxD], v.fluxD);  // the diagonals keep 1
  jacobian.setValue(block.blockStart[BlockFluxQ], v.fluxQ);
  jacobian.setValue(block.blockStart[BlockFluxZero], v.fluxZero);
  const int t = block.blockStart[BlockTorque];
  for (int k = 0; k < 4; ++k) jacobian.setValue(t + k, v.torque[static_cast<std::size_t>(k)]);  // (18,18) keeps 1
}

void writeElectricalRhs(const InstanceBlock& block, const HostVectors& vectors) {
  const auto& x = vectors.x;
  const auto& xdot = vectors.xdot;
  const auto& rhs = vectors.rhs;
  const TransformConstants& t = kTransform;
  const double s = block.sinElectricalAngle;
  const double c = block.cosElectricalAngle;
  const double a = t.halfSqrt3;
  const double I1D = x[var::I1D];
  const double I1Q = x[var::I1Q];
  const double I1ZERO = x[var::I1ZERO];
  const double P = block.value(Param::P);
  const double R1 = block.value(Param::R1);
  const double w = P * block.OMEGA;

  const double ia = I1D * c - I1Q * s + I1ZERO;
  const double ib = I1Q * (a * c + 0.5 * s) + I1D * (a * s - 0.5 * c) + I1ZERO;
  const double ic = I1Q * (0.5 * s - a * c) + I1D * (-0.5 * c - a * s) + I1ZERO;
  rhs.set(var::A11, -ia);
  rhs.set(var::B11, -ib);
  rhs.set(var::C11, -ic);
  rhs.set(var::A12, ia);
  rhs.set(var::B12, ib);
  rhs.set(var::C12, ic);

  rhs.set(var::V1ALPHA, -(x[9] - t.twoThirds * x[0] + t.oneThird * x[1] + t.oneThird * x[2] + t.twoThirds * x[3] -
                          t.oneThird * x[4] - t.oneThird * x[5]));
  rhs.set(var::V1BETA, -(x[10] - t.thirdSqrt3 * x[1] + t.thirdSqrt3 * x[2] + t.thirdSqrt3 * x[4] -
                         t.thirdSqrt3 * x[5]));
  rhs.set(var::V1ZERO, -(x[11] - t.oneThird * (x[0] + x[1] + x[2]) + t.oneThird * (x[3] + x[4] + x[5])));
  rhs.set(var::I1D, -(R1 * x[12] - (c * x[9] + s * x[10]) + xdot[15] - w * x[16]));
  rhs.set(var::I1Q, -(R1 * x[13] + s * x[9] - c * x[10] + xdot[16] + w * x[15]));
  rhs.set(var::I1ZERO, -(R1 * x[14] - x[11] + xdot[17]));
  rhs.set(var::PSI1D, block.magnetFluxLinkage - (x[15] - block.value(Param::L1D) * x[12]));
  rhs.set(var::PSI1Q, -(x[16] - block.value(Param::L1Q) * x[13]));
  rhs.set(var::PSI1ZERO, -(x[17] - block.value(Param::L1ZERO) * x[14]));
  rhs.set(var::MI, -(x[18] + 1.5 * P * block.PSI1Q * x[12] - 1.5 * P * block.PSI1D * x[13]));
}

void writeElectricalInitialValues(const InstanceBlock& block, const HostVectors& vectors) {
  vectors.x.set(var::I1D, block.I1D);
  vectors.x.set(var::I1Q, block.I1Q);
  vectors.x.set(var::I1ZERO, block.I1ZERO);
  vectors.x.set(var::PSI1D, block.PSI1D);
  vectors.x.set(var::PSI1Q, block.PSI1Q);
  vectors.x.set(var::PSI1ZERO, block.PSI1ZERO);
  vectors.rhs.set(var::PSI1D, block.magnetFluxLinkage);
}

}  // namespace quorvel
