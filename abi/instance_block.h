#pragma once
// All state of one instance. The host allocates kInstanceBlockSize bytes per
// instance and hands them to every UDMMain call; the component locks them for
// the duration of one call and keeps no pointer into them afterwards, so the
// host may move the block between calls.
#include <cstddef>
#include <cstdint>

#include "abi/host_interface.h"

namespace quorvel {

inline constexpr int kParameterCount = 26;

// Parameter slots in the order of the description table.
enum class Param : int {
  R1, L1D, L1Q, L1ZERO, KE, P, I1A0, I1B0, I1C0, J,
  KVSC, KMUL, KEXP, MCLB, OMEGACLB, OMEGASTK, MSTK, KSTK,
  MFRCCH, KFRCCH, MEXT, KEXT, OMEGA0, PHI0, PHIU, PHIL,
};

struct ParameterSlot {
  std::uint8_t isNumeric;  // 1: value is final; 0: the host evaluates sourceText
  std::int32_t hostRef1;   // reference numbers from the host's lookup
  std::int32_t hostRef2;
  double value;
  char* sourceText;  // heap copy of the text item, owned by the slot
};
static_assert(sizeof(ParameterSlot) == 32);
static_assert(offsetof(ParameterSlot, value) == 16);

struct EnableFlags {
  std::uint8_t viscousEnabled;
  std::uint8_t polynomialEnabled;
  std::uint8_t coulombEnabled;
  std::uint8_t stickEnabled;
  std::uint8_t characteristicEnabled;
  std::uint8_t externalEnabled;
  std::uint8_t limitsEnabled;
};

// The event bytes ask Evaluate for a smaller step; the range-missed bytes
// record a narrow range jumped over and feed the warnings at AcceptStep.
struct EventFlags {
  std::uint8_t polEvent;
  std::uint8_t clbEvent;
  std::uint8_t clbRangeMissed;
  std::uint8_t stickEvent;
  std::uint8_t stickRangeMissed;
  std::uint8_t chEvent;
  std::uint8_t extEvent;
  std::uint8_t limitEvent;
  std::uint8_t limitRangeMissed;
};

struct ElementBlock {
  std::int32_t elementStart;
  std::int32_t elementCount;
};

// Own Jacobian blocks of the component, in declaration order.
enum OwnBlock : int {
  BlockPinA11, BlockPinB11, BlockPinC11, BlockPinA12, BlockPinB12, BlockPinC12,
  BlockWinding, BlockAlpha, BlockBeta, BlockZero,
  BlockAxisD, BlockAxisQ, BlockAxisZero,
  BlockFluxD, BlockFluxQ, BlockFluxZero,
  BlockTorque, BlockTorqueCoupling,
  BlockRot1, BlockRot2, BlockMacx, BlockMacc,
  BlockInertia, BlockAngleState, BlockAngleIntegration,
  kOwnBlockCount,
};

// Elements that own Jacobian entries, in declaration order.
enum PatternElement : int {
  PatternViscous, PatternPolynomial, PatternCoulomb, PatternStick, PatternCharacteristic, PatternLimit,
  kPatternElementCount,
};

struct InstanceBlock {
  ParameterSlot params[kParameterCount];

  double electricalAngle;  // P * rotor angle, reduced by whole turns [rad]
  double sinElectricalAngle;
  double cosElectricalAngle;

  // Electrical quantities, each followed by its time derivative.
  double V1A, dV1A, V1B, dV1B, V1C, dV1C;
  double I1A, dI1A, I1B, dI1B, I1C, dI1C;
  double V1ALPHA, dV1ALPHA, V1BETA, dV1BETA;
  double I1ALPHA, dI1ALPHA, I1BETA, dI1BETA;
  double V1D, dV1D, V1Q, dV1Q, V1ZERO, dV1ZERO;
  double I1D, dI1D, I1Q, dI1Q, I1ZERO, dI1ZERO;
  double PSI1D, dPSI1D, PSI1Q, dPSI1Q, PSI1ZERO, dPSI1ZERO;

  double magnetFluxLinkage;  // KE / P, d-axis permanent-magnet flux [Vs]
  double MI;                 // intrinsic torque [Nm]; positive drives the rotor

  double PHI, OMEGA, ALPHA, dALPHA;
  double omegaAccepted;

  double MACC, MACX, M1, M2, MFRC, MVSC, MFRCCLB;

  double clbTorqueConst;  // MCLB * sign outside the viscous range
  double clbTorqueVisc;   // clbConductance * OMEGA inside it

  double MFRCPOL, polAccepted, polRate, polRateAccepted;
  double MFRCCH_VAL, chAccepted, chRate, chRateAccepted, chSlope;
  double MEXT_VAL, extAccepted, extRate, extRateAccepted;

  double time;      // simulation time of the latest Evaluate [s]
  double stepSize;  // step size of the latest Evaluate [s]

  EnableFlags enableFlags;

  std::uint8_t atUpper, atUpperAccepted;
  std::uint8_t atLower, atLowerAccepted;
  std::uint8_t clbOutside, clbOutsideAccepted;
  std::uint8_t sticking, stickingAccepted;

  // The lock couplings to ground. The stick conductance turns the stick
  // node's speed into a torque [Nms/rad]; the limit conductance turns the
  // limit node's angle into a flow of angle [rad/s per rad = 1/s]. Both are
  // 1e16 while a limit holds the rotor.
  double lockLimitAngle, lockLimitAngleAccepted;                // angle the limit coupling holds [rad]
  double lockStickConductance, lockStickConductanceAccepted;    // [Nms/rad]
  double lockLimitConductance, lockLimitConductanceAccepted;    // [1/s]

  double clbConductance, clbConductanceAccepted;

  std::int32_t entryTotal;
  std::int32_t nextEntry;
  std::int32_t blockCount;
  std::int32_t blockStart[kOwnBlockCount];
  ElementBlock elements[kPatternElementCount];

  EventFlags eventFlags;

  double limitStickTorque;  // torque that releases a held limit: MSTK with stick friction, else 0

  std::int32_t clbSign, clbSignAccepted;

  std::uint8_t sameTime;

  char instanceName[kInstanceNameCapacity];

  // Bit i set: slot i is given by name and evaluated by the host at every
  // Evaluate (MFRCCH excepted, which the host evaluates at the rotor speed).
  // Set at Initialize, so that Evaluate need not scan the 26 slots.
  std::uint32_t hostEvaluatedSlots;

  ParameterSlot& slot(Param p) { return params[static_cast<int>(p)]; }
  const ParameterSlot& slot(Param p) const { return params[static_cast<int>(p)]; }
  double& value(Param p) { return params[static_cast<int>(p)].value; }
  double value(Param p) const { return params[static_cast<int>(p)].value; }
};

static_assert(sizeof(InstanceBlock) <= kInstanceBlockSize);
static_assert(kParameterCount <= 32, "hostEvaluatedSlots holds one bit per slot");
static_assert(offsetof(InstanceBlock, electricalAngle) == 26 * 32);
static_assert(offsetof(InstanceBlock, V1A) == offsetof(InstanceBlock, cosElectricalAngle) + 8);
static_assert(offsetof(InstanceBlock, magnetFluxLinkage) == offsetof(InstanceBlock, V1A) + 38 * 8);
static_assert(offsetof(InstanceBlock, time) % 8 == 0);

// Saturation of torques, parameter values and conductances.
inline constexpr double kHuge = 1e16;   // exactly 10^16
inline constexpr double kTiny = 1e-16;  // smallest positive bound; step size after Setup

}  // namespace quorvel
