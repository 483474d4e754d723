#include "electrical/stator.h"

#include <cmath>

#include "electrical/transforms.h"
#include "abi/entry_list.h"
#include "abi/variable_layout.h"

namespace quorvel {
namespace {

AxisAngle axisAngle(const InstanceBlock& block) { return {block.sinElectricalAngle, block.cosElectricalAngle}; }

// The rows of the stator equations, by the unknown each one determines.
constexpr int kAxisDRow = var::I1D;        // d-axis voltage equation [V]
constexpr int kAxisQRow = var::I1Q;        // q-axis voltage equation [V]
constexpr int kAxisZeroRow = var::I1ZERO;  // zero-sequence voltage equation [V]
constexpr int kFluxDRow = var::PSI1D;
constexpr int kFluxQRow = var::PSI1Q;
constexpr int kFluxZeroRow = var::PSI1ZERO;
constexpr int kTorqueRow = var::MI;

constexpr std::uint8_t R = EntryInRhs;

// A phase current depends on I1D, I1Q, I1ZERO and, through the electrical
// angle, on the angle node.
constexpr int kPhaseCurrentColumns[] = {var::I1D, var::I1Q, var::I1ZERO, var::AngleNode};
constexpr int kPhasePins[6] = {var::A11, var::B11, var::C11, var::A12, var::B12, var::C12};
// Diagonals of the pin rows and the coupling of each phase's two pins: in the
// pattern for the host's ordering, valued 0, never rewritten.
constexpr auto kWinding =
    concat(concat(twoTerminal(var::A11, var::A12, 0), twoTerminal(var::B11, var::B12, 0)),
           twoTerminal(var::C11, var::C12, 0));
constexpr auto kAlpha =
    rowEntries(var::V1ALPHA, {var::A11, var::B11, var::C11, var::A12, var::B12, var::C12, var::V1ALPHA}, R);
constexpr auto kBeta = rowEntries(var::V1BETA, {var::B11, var::C11, var::B12, var::C12, var::V1BETA}, R);
constexpr auto kZero =
    rowEntries(var::V1ZERO, {var::A11, var::B11, var::C11, var::A12, var::B12, var::C12, var::V1ZERO}, R);
constexpr auto kAxisD = withDerivative(
    rowEntries(kAxisDRow,
               {var::V1ALPHA, var::V1BETA, var::I1D, var::PSI1D, var::PSI1Q, var::FrictionNode, var::AngleNode}, R),
    var::PSI1D);
constexpr auto kAxisQ = withDerivative(
    rowEntries(kAxisQRow,
               {var::V1ALPHA, var::V1BETA, var::I1Q, var::PSI1D, var::PSI1Q, var::FrictionNode, var::AngleNode}, R),
    var::PSI1Q);
constexpr auto kAxisZero =
    withDerivative(rowEntries(kAxisZeroRow, {var::V1ZERO, var::I1ZERO, var::PSI1ZERO}, R), var::PSI1ZERO);
constexpr auto kFluxD = rowEntries(kFluxDRow, {var::I1D, var::PSI1D}, R);
constexpr auto kFluxQ = rowEntries(kFluxQRow, {var::I1Q, var::PSI1Q}, R);
constexpr auto kFluxZero = rowEntries(kFluxZeroRow, {var::I1ZERO, var::PSI1ZERO}, R);
constexpr auto kTorque = rowEntries(kTorqueRow, {var::I1D, var::I1Q, var::PSI1D, var::PSI1Q, var::MI}, R);
// MI enters the shaft node's torque balance with -1 and, as reaction, that
// of GND with +1: the terms -MI of row 21 and +MI of row 8, valued as a
// conductance of -1 from MI to GND.
constexpr auto kTorqueCoupling = crossTerms(var::GND, var::ShaftNode, var::GND, var::MI, R);

// The phase currents (I1A, I1B, I1C) as I1D * byD + I1Q * byQ + I1ZERO: the
// coefficients of I1D and I1Q, and P times the derivative by the electrical
// angle, which is the derivative by x[20] (d/dtheta turns dAxis into qAxis
// and qAxis into -dAxis).
struct PhaseCurrentRows {
  Phases byD;
  Phases byQ;
  Phases byAngleNode;
};

PhaseCurrentRows phaseCurrentRows(AxisAngle t, double P, double I1D, double I1Q) {
  const Phases byD = toPhases(dAxis(t));
  const Phases byQ = toPhases(qAxis(t));
  return {byD, byQ,
          {P * (I1D * byQ.a - I1Q * byD.a), P * (I1D * byQ.b - I1Q * byD.b), P * (I1D * byQ.c - I1Q * byD.c)}};
}

double phaseCurrent(const PhaseCurrentRows& rows, double Phases::*phase, double I1D, double I1Q, double I1ZERO) {
  return rows.byD.*phase * I1D + rows.byQ.*phase * I1Q + I1ZERO;
}

// The values that Initialize declares and every Evaluate writes again: the
// pin rows' I1D, I1Q and angle-node columns (the I1ZERO column keeps +-1),
// and the voltage, flux and torque rows except their derivative and
// constant entries.
void writeVaryingValues(const InstanceBlock& block, JacobianArrays jacobian, const PhaseCurrentRows& pins) {
  // Columns I1D, I1Q and the angle node of a pin row (kPhaseCurrentColumns).
  // The current enters at the primary pin and leaves at the secondary one.
  const auto writePhase = [&](int primaryBlock, int secondaryBlock, double byD, double byQ, double byAngle) {
    const BlockValues primary = jacobian.valuesFrom(block.blockStart[primaryBlock]);
    const BlockValues secondary = jacobian.valuesFrom(block.blockStart[secondaryBlock]);
    primary.set(0, byD);
    primary.set(1, byQ);
    primary.set(3, byAngle);
    secondary.set(0, -byD);
    secondary.set(1, -byQ);
    secondary.set(3, -byAngle);
  };
  writePhase(BlockPinA11, BlockPinA12, pins.byD.a, pins.byQ.a, pins.byAngleNode.a);
  writePhase(BlockPinB11, BlockPinB12, pins.byD.b, pins.byQ.b, pins.byAngleNode.b);
  writePhase(BlockPinC11, BlockPinC12, pins.byD.c, pins.byQ.c, pins.byAngleNode.c);

  const AxisAngle t = axisAngle(block);
  const double P = block.value(Param::P);
  const double R1 = block.value(Param::R1);
  const double w = P * block.OMEGA;  // electrical speed [rad/s]
  // V1D and V1Q of the stored alpha/beta voltages at this angle; their
  // derivatives by the angle are V1Q and -V1D.
  const DirectQuadrature v = toDirectQuadrature(t, {block.V1ALPHA, block.V1BETA});
  const AlphaBeta d = dAxis(t);
  const AlphaBeta q = qAxis(t);
  // Columns V1ALPHA, V1BETA, I1D or I1Q, PSI1D, PSI1Q, friction node, angle
  // node; PSI1D of the d row and PSI1Q of the q row are derivative entries.
  const BlockValues axisD = jacobian.valuesFrom(block.blockStart[BlockAxisD]);
  axisD.set(0, -d.alpha);
  axisD.set(1, -d.beta);
  axisD.set(2, R1);
  axisD.set(4, -w);
  axisD.set(5, -P * block.PSI1Q);
  axisD.set(6, -P * v.q);
  const BlockValues axisQ = jacobian.valuesFrom(block.blockStart[BlockAxisQ]);
  axisQ.set(0, -q.alpha);
  axisQ.set(1, -q.beta);
  axisQ.set(2, R1);
  axisQ.set(3, w);
  axisQ.set(5, P * block.PSI1D);
  axisQ.set(6, P * v.d);
  jacobian.valuesFrom(block.blockStart[BlockAxisZero]).set(1, R1);
  jacobian.valuesFrom(block.blockStart[BlockFluxD]).set(0, -block.value(Param::L1D));
  jacobian.valuesFrom(block.blockStart[BlockFluxQ]).set(0, -block.value(Param::L1Q));
  jacobian.valuesFrom(block.blockStart[BlockFluxZero]).set(0, -block.value(Param::L1ZERO));
  const double k = 1.5 * P;
  writeValues(jacobian, block.blockStart[BlockTorque],
              k * block.PSI1Q, -k * block.PSI1D, -k * block.I1Q, k * block.I1D);
}

}  // namespace

void setElectricalAngle(InstanceBlock& block, double rotorAngle) {
  const double theta = reduceElectricalAngle(block.value(Param::P) * rotorAngle);
  block.electricalAngle = theta;
  block.sinElectricalAngle = std::sin(theta);
  block.cosElectricalAngle = std::cos(theta);
}

void initElectricalState(InstanceBlock& block) {
  setElectricalAngle(block, block.value(Param::PHI0));
  const AlphaBetaZero i =
      toAlphaBetaZero({block.value(Param::I1A0), block.value(Param::I1B0), block.value(Param::I1C0)});
  const DirectQuadrature dq = toDirectQuadrature(axisAngle(block), i.alphaBeta);
  block.I1D = dq.d;
  block.I1Q = dq.q;
  block.I1ZERO = i.zero;
  block.magnetFluxLinkage = block.value(Param::KE) / block.value(Param::P);
  block.PSI1D = block.magnetFluxLinkage + block.value(Param::L1D) * block.I1D;
  block.PSI1Q = block.value(Param::L1Q) * block.I1Q;
  block.PSI1ZERO = block.value(Param::L1ZERO) * block.I1ZERO;
}

void computeElectricalQuantities(InstanceBlock& block, HostVectors v) {
  setElectricalAngle(block, block.PHI);
  const AxisAngle t = axisAngle(block);
  const HostVector x = v.x;
  const HostVector xdot = v.xdot;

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

  const DirectQuadrature v1 = toDirectQuadrature(t, {block.V1ALPHA, block.V1BETA});
  const DirectQuadrature dv1 = toDirectQuadrature(t, {block.dV1ALPHA, block.dV1BETA});
  block.V1D = v1.d;
  block.V1Q = v1.q;
  block.dV1D = dv1.d;
  block.dV1Q = dv1.q;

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

  const AlphaBeta i1 = toAlphaBeta(t, {block.I1D, block.I1Q});
  const AlphaBeta di1 = toAlphaBeta(t, {block.dI1D, block.dI1Q});
  block.I1ALPHA = i1.alpha;
  block.I1BETA = i1.beta;
  block.dI1ALPHA = di1.alpha;
  block.dI1BETA = di1.beta;
  const Phases i = toPhases(i1, block.I1ZERO);
  const Phases di = toPhases(di1, block.dI1ZERO);
  block.I1A = i.a;
  block.I1B = i.b;
  block.I1C = i.c;
  block.dI1A = di.a;
  block.dI1B = di.b;
  block.dI1C = di.c;

  block.MI = x[var::MI];
}

void declareElectricalPattern(InstanceBlock& block, JacobianArrays jacobian) {
  for (int k = 0; k < 6; ++k)
    writeValues(jacobian,
                declareOwnBlock(block, jacobian, static_cast<OwnBlock>(BlockPinA11 + k),
                                rowEntries(kPhasePins[k], kPhaseCurrentColumns, R)) + 2,
                k < 3 ? 1.0 : -1.0);  // by I1ZERO

  const int winding = declareOwnBlock(block, jacobian, BlockWinding, kWinding);
  for (int k = 0; k < static_cast<int>(kWinding.size()); ++k) jacobian.setValue(winding + k, 0.0);

  // Rows 9 to 11: x[row] minus the Clarke transform of the phase voltages
  // x[primary] - x[secondary].
  const double(&c)[3][3] = kClarke;
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockAlpha, kAlpha),
              -c[0][0], -c[0][1], -c[0][2], c[0][0], c[0][1], c[0][2], 1.0);
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockBeta, kBeta), -c[1][1], -c[1][2], c[1][1], c[1][2], 1.0);
  writeValues(jacobian, declareOwnBlock(block, jacobian, BlockZero, kZero),
              -c[2][0], -c[2][1], -c[2][2], c[2][0], c[2][1], c[2][2], 1.0);

  // The derivative entries (12,15), (13,16), (14,17) get their values in Evaluate.
  declareOwnBlock(block, jacobian, BlockAxisD, kAxisD);
  declareOwnBlock(block, jacobian, BlockAxisQ, kAxisQ);
  jacobian.setValue(declareOwnBlock(block, jacobian, BlockAxisZero, kAxisZero), -1.0);
  jacobian.setValue(declareOwnBlock(block, jacobian, BlockFluxD, kFluxD) + 1, 1.0);
  jacobian.setValue(declareOwnBlock(block, jacobian, BlockFluxQ, kFluxQ) + 1, 1.0);
  jacobian.setValue(declareOwnBlock(block, jacobian, BlockFluxZero, kFluxZero) + 1, 1.0);
  jacobian.setValue(declareOwnBlock(block, jacobian, BlockTorque, kTorque) + 4, 1.0);
  writeConductance(jacobian, declareOwnBlock(block, jacobian, BlockTorqueCoupling, kTorqueCoupling), -1.0);

  writeVaryingValues(block, jacobian,
                     phaseCurrentRows(axisAngle(block), block.value(Param::P), block.I1D, block.I1Q));
}

void writeElectricalRows(const InstanceBlock& block, JacobianArrays jacobian, HostVectors vectors,
                         double derivativeFactor) {
  const HostVector x = vectors.x;
  const HostVector xdot = vectors.xdot;
  const HostVector rhs = vectors.rhs;
  const double I1D = block.I1D;
  const double I1Q = block.I1Q;
  const double I1ZERO = block.I1ZERO;
  const double P = block.value(Param::P);
  const PhaseCurrentRows pins = phaseCurrentRows(axisAngle(block), P, I1D, I1Q);

  writeVaryingValues(block, jacobian, pins);
  // d(PSI)/dt enters rows 12 to 14 with the coefficient 1.
  jacobian.valuesFrom(block.blockStart[BlockAxisD]).set(3, derivativeFactor);
  jacobian.valuesFrom(block.blockStart[BlockAxisQ]).set(4, derivativeFactor);
  jacobian.valuesFrom(block.blockStart[BlockAxisZero]).set(2, derivativeFactor);

  // Pin rows: the current into the component at each primary pin, out of it
  // at the secondary pin.
  const double ia = phaseCurrent(pins, &Phases::a, I1D, I1Q, I1ZERO);
  const double ib = phaseCurrent(pins, &Phases::b, I1D, I1Q, I1ZERO);
  const double ic = phaseCurrent(pins, &Phases::c, I1D, I1Q, I1ZERO);
  rhs.set(var::A11, -ia);
  rhs.set(var::B11, -ib);
  rhs.set(var::C11, -ic);
  rhs.set(var::A12, ia);
  rhs.set(var::B12, ib);
  rhs.set(var::C12, ic);

  const AlphaBetaZero v1 = toAlphaBetaZero({block.V1A, block.V1B, block.V1C});
  rhs.set(var::V1ALPHA, -(block.V1ALPHA - v1.alphaBeta.alpha));
  rhs.set(var::V1BETA, -(block.V1BETA - v1.alphaBeta.beta));
  rhs.set(var::V1ZERO, -(block.V1ZERO - v1.zero));

  const double R1 = block.value(Param::R1);
  const double w = P * block.OMEGA;  // electrical speed [rad/s]
  const double PSI1D = x[var::PSI1D];
  const double PSI1Q = x[var::PSI1Q];
  const double PSI1ZERO = x[var::PSI1ZERO];
  rhs.set(kAxisDRow, -(R1 * I1D - block.V1D + xdot[var::PSI1D] - w * PSI1Q));
  rhs.set(kAxisQRow, -(R1 * I1Q - block.V1Q + xdot[var::PSI1Q] + w * PSI1D));
  rhs.set(kAxisZeroRow, -(R1 * I1ZERO - block.V1ZERO + xdot[var::PSI1ZERO]));
  rhs.set(kFluxDRow, block.magnetFluxLinkage - (PSI1D - block.value(Param::L1D) * I1D));
  rhs.set(kFluxQRow, -(PSI1Q - block.value(Param::L1Q) * I1Q));
  rhs.set(kFluxZeroRow, -(PSI1ZERO - block.value(Param::L1ZERO) * I1ZERO));
  rhs.set(kTorqueRow, -(block.MI + 1.5 * P * block.PSI1Q * I1D - 1.5 * P * block.PSI1D * I1Q));
}

void writeElectricalInitialValues(const InstanceBlock& block, HostVectors vectors) {
  vectors.x.set(var::I1D, block.I1D);
  vectors.x.set(var::I1Q, block.I1Q);
  vectors.x.set(var::I1ZERO, block.I1ZERO);
  vectors.x.set(var::PSI1D, block.PSI1D);
  vectors.x.set(var::PSI1Q, block.PSI1Q);
  vectors.x.set(var::PSI1ZERO, block.PSI1ZERO);
  vectors.rhs.set(var::PSI1D, block.magnetFluxLinkage);
}

}  // namespace quorvel
