// Coulomb friction MCLB against the direction of rotation, with a linear
// ramp through zero inside the viscous range |OMEGA| <= OMEGACLB so that the
// law stays continuous and Newton sees a finite slope. The torque is carried
// from the friction node x[19] to ground x[8]. Which region applies is a
// discrete state that changes only through an event, so Evaluate shortens the
// step until the crossing of the range edge is located.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "mechanics/numeric_helpers.h"
#include "abi/entry_list.h"
#include "abi/variable_layout.h"

namespace quorvel {
namespace {
// The torque goes into rhs; the entries carry the ramp slope.
constexpr auto kCoulombPattern = frictionTerminals(EntryInRhs);

// Torque parts and slope of the current region at the speed omega [rad/s].
void setRegionCoefficients(InstanceBlock& block, double omega) {
  const double mclb = block.value(Param::MCLB);
  const double band = block.value(Param::OMEGACLB);
  if (block.clbOutside) [[likely]] {
    block.clbConductance = 0.0;
    block.clbTorqueConst = block.clbSign * mclb;
    block.clbTorqueVisc = 0.0;
  } else if (band > 0.0) {
    // The ramp slope [Nms/rad]. A band far below MCLB would give a slope
    // beyond any double; it is saturated like every conductance.
    block.clbConductance = Clamp(mclb / band, -kHuge, kHuge);
    block.clbTorqueConst = 0.0;
    block.clbTorqueVisc = omega * block.clbConductance;
  } else {
    // No band: exactly at rest the element carries nothing.
    block.clbConductance = 0.0;
    block.clbTorqueConst = 0.0;
    block.clbTorqueVisc = 0.0;
  }
  block.MFRCCLB = block.clbTorqueVisc + block.clbTorqueConst;
}

// The region state machine. Transitions are decided against the accepted
// region, so every iteration of a time point judges the same step.
void updateRegion(InstanceBlock& block) {
  const int s = SignWithDeadBand(block.OMEGA, block.value(Param::OMEGACLB));
  EventFlags& f = block.eventFlags;
  block.clbSign = s;
  f.clbRangeMissed = 0;
  if (block.clbOutsideAccepted) {
    if (s == 0) [[unlikely]] {
      // Entered the viscous range.
      f.clbEvent = 1;
      block.clbOutside = 0;
    } else if (s != block.clbSignAccepted) [[unlikely]] {
      // Outside on the other side: the speed reversed and jumped the whole
      // range within one step. A band of 1e-16 or less cannot be hit anyway.
      f.clbEvent = 1;
      block.clbOutside = 1;
      if (block.value(Param::OMEGACLB) > kTiny) f.clbRangeMissed = 1;
    }
  } else if (s != 0) [[unlikely]] {
    // Left the viscous range.
    f.clbEvent = 1;
    block.clbOutside = 1;
  }
}
}  // namespace

bool CoulombFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t* dataBlock,
                            std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::MCLB);
      resetParameter(*block, Param::OMEGACLB);
      block->enableFlags.coulombEnabled = 0;
      block->clbOutside = block->clbOutsideAccepted = 0;
      block->eventFlags.clbEvent = block->eventFlags.clbRangeMissed = 0;
      block->MFRCCLB = block->clbTorqueConst = block->clbTorqueVisc = 0.0;
      block->clbConductance = block->clbConductanceAccepted = 0.0;
      block->clbSign = block->clbSignAccepted = 0;
      break;
    case OpCheckEnabled:
      // A NaN torque is not positive and leaves the element off.
      if (block->value(Param::MCLB) > 0.0 || givenByName(*block, Param::MCLB)) block->enableFlags.coulombEnabled = 1;
      break;
    case OpInitState: {
      const int s = SignWithDeadBand(block->value(Param::OMEGA0), block->value(Param::OMEGACLB));
      block->clbOutside = block->clbOutsideAccepted = s != 0 ? 1 : 0;
      break;
    }
    case OpInitCoefficients:
      // The accepted sign starts with the initial speed as well: against a
      // sign of 0 a rotor that starts outside the range would look as if it
      // had jumped over it at its first step.
      block->clbSign = block->clbSignAccepted =
          SignWithDeadBand(block->value(Param::OMEGA0), block->value(Param::OMEGACLB));
      setRegionCoefficients(*block, block->value(Param::OMEGA0));
      block->clbConductanceAccepted = block->clbConductance;
      break;
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian, declareElementBlock(*block, jacobian, PatternCoulomb, kCoulombPattern),
                       block->clbConductance);
      break;
    }
    case OpRestoreState:
      if (block->clbOutside != block->clbOutsideAccepted) [[unlikely]] {
        block->clbOutside = block->clbOutsideAccepted;
        block->clbConductance = block->clbConductanceAccepted;
      }
      break;
    case OpUpdate:
      updateRegion(*block);
      break;
    case OpUpdateCoefficients:
      setRegionCoefficients(*block, block->OMEGA);
      break;
    case OpStampJacobian:
      writeConductance(JacobianArrays(jacobianBlock, *record), block->elements[PatternCoulomb].elementStart,
                       block->clbConductance);
      break;
    case OpStampRhs:
      // The ramp part is formed from this iterate's speed, the same
      // x[19] - x[8] as OMEGA.
      addFrictionNodeTorque(dataBlock, *record, block->clbTorqueConst + block->clbConductance * block->OMEGA);
      break;
    case OpCommit:
      block->clbSignAccepted = block->clbSign;
      block->clbConductanceAccepted = block->clbConductance;
      block->clbOutsideAccepted = block->clbOutside;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
