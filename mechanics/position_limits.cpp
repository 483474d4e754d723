// Angular position limits: the limit state machine (free, held at the upper
// limit, held at the lower limit) and the lock element, which turns the stick
// and limit states into the conductances of the stick node x[22] and the
// limit node x[24] to ground and into the angle the limit coupling holds.
//
// Limit coupling: row 30 says x[20] - x[24] = lockLimitAngle, row 24 says
// x[30] = lockLimitConductance * (x[24] - x[8]), and x[30] is subtracted from
// dPHI/dt in row 20. With a limit active the conductance is rigid (1e16), so
// x[30] = 1e16 * (PHI - limit) pins PHI to the limit, while the stick
// coupling, rigid as well, pins OMEGA to zero.
#include "mechanics/position_limits.h"

#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "mechanics/numeric_helpers.h"
#include "abi/entry_list.h"
#include "abi/host_callbacks.h"
#include "abi/variable_layout.h"

namespace quorvel {
namespace {
// The limit node follows the angle node up to the held angle; the lock
// element ties it to ground.
constexpr auto kLimitPattern = lockedCoupling(var::AngleNode, var::LimitNode, var::LimitFlow);

// Enable rule: limits given by name always run; numbers run only when they
// are ordered, and then the initial angle is brought inside them. PHIU = PHIL
// = 0 is the "no limits" setting.
void checkLimitsEnabled(InstanceBlock& block) {
  if (givenByName(block, Param::PHIU) || givenByName(block, Param::PHIL)) block.enableFlags.limitsEnabled = 1;
  const double phiu = block.value(Param::PHIU);
  const double phil = block.value(Param::PHIL);
  if (phiu == 0.0 && phil == 0.0) return;
  if (phil < phiu) {
    block.enableFlags.limitsEnabled = 1;
    block.value(Param::PHI0) = Clamp(block.value(Param::PHI0), phil, phiu);
  }
}

void initLimitState(InstanceBlock& block) {
  const double phi0 = block.value(Param::PHI0);
  const double phiu = block.value(Param::PHIU);
  const double phil = block.value(Param::PHIL);
  if (phil < phi0 && phi0 < phiu) {
    block.atUpper = block.atUpperAccepted = block.atLower = block.atLowerAccepted = 0;
  } else if (phi0 >= phiu) {
    block.atUpper = block.atUpperAccepted = 1;
    block.atLower = block.atLowerAccepted = 0;
  } else if (phi0 <= phil) {
    block.atLower = block.atLowerAccepted = 1;
    block.atUpper = block.atUpperAccepted = 0;
  }
}

// The limit state machine against the accepted state: a rotor held at a
// limit can only be released, a free one can only reach a limit. Reaching a
// limit counts at equality, but only for a rotor that is not moving away
// from it: a rotor just released sits at the limit angle to within rounding
// for the first steps at the minimum step size, and would otherwise be
// caught again at once, and again after every release. Leaving a limit
// needs a driving torque MACX strictly beyond the stick torque and pointing
// away from the limit. With PHIU = PHIL the upper limit wins for a rotor at
// rest.
void updateLimitState(InstanceBlock& block) {
  const double mh = block.enableFlags.stickEnabled ? block.value(Param::MSTK) : 0.0;
  block.limitStickTorque = mh;
  const double phi = block.PHI;
  const double macx = block.MACX;
  const double phiu = block.value(Param::PHIU);
  const double phil = block.value(Param::PHIL);
  const bool wasFree = !block.atUpperAccepted && !block.atLowerAccepted;
  EventFlags& f = block.eventFlags;
  auto set = [&](std::uint8_t upper, std::uint8_t lower) {
    f.limitEvent = 1;
    block.atUpper = upper;
    block.atLower = lower;
  };
  if (block.atUpperAccepted && macx < -mh) [[unlikely]] {
    if (phi <= phil) {
      set(0, 1);  // released from the upper limit and through the whole range
      f.limitRangeMissed = 1;
    } else {
      set(0, 0);
    }
  } else if (wasFree) {
    if (phi >= phiu && block.OMEGA >= 0.0) [[unlikely]]
      set(1, 0);
    else if (phi <= phil && block.OMEGA <= 0.0) [[unlikely]]
      set(0, 1);
  } else if (block.atLowerAccepted && macx > mh) [[unlikely]] {
    if (phi >= phiu) {
      set(1, 0);  // released from the lower limit and through the whole range
      f.limitRangeMissed = 1;
    } else {
      set(0, 0);
    }
  }
}

// The lock coefficients of the current states. Both limit bytes set cannot
// arise from the state machine; the coefficients then stay as they are.
void setLockCoefficients(InstanceBlock& block) {
  if (block.atUpper && block.atLower) [[unlikely]] return;
  if (block.atUpper || block.atLower) [[unlikely]] {
    block.lockStickConductance = kHuge;
    block.lockLimitConductance = kHuge;
    block.lockLimitAngle = block.value(block.atUpper ? Param::PHIU : Param::PHIL);
  } else {
    block.lockStickConductance = block.sticking ? block.value(Param::KSTK) : 0.0;
    block.lockLimitConductance = 0.0;
    block.lockLimitAngle = 0.0;
  }
}

void stampLock(const InstanceBlock& block, JacobianArrays jacobian) {
  writeConductance(jacobian, block.elements[PatternStick].elementStart + kLockConductanceEntry,
                   block.lockStickConductance);
  writeConductance(jacobian, block.elements[PatternLimit].elementStart + kLockConductanceEntry,
                   block.lockLimitConductance);
}
}  // namespace

void checkLimitValidity(InstanceBlock& block) {
  double& phiu = block.value(Param::PHIU);
  double& phil = block.value(Param::PHIL);
  if (!(phil >= phiu)) [[likely]] return;
  reportInstance(block, SeverityNotice, kLongMessageCapacity, "Position limits became invalid at t = %.18g s!",
                 block.time);
  phiu = Clamp(phiu, 0.0, kHuge);
  phil = Clamp(phil, -kHuge, 0.0);
}

bool PositionLimitElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
                          std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::PHIU);
      resetParameter(*block, Param::PHIL);
      block->limitStickTorque = 0.0;
      block->enableFlags.limitsEnabled = 0;
      block->atUpper = block->atUpperAccepted = block->atLower = block->atLowerAccepted = 0;
      block->eventFlags.limitEvent = block->eventFlags.limitRangeMissed = 0;
      break;
    case OpCheckEnabled:
      checkLimitsEnabled(*block);
      break;
    case OpInitState:
      initLimitState(*block);
      break;
    case OpDeclarePattern:
      declareLockedCoupling(*block, JacobianArrays(jacobianBlock, *record), PatternLimit, kLimitPattern);
      break;
    case OpRestoreState:
      if (block->atUpper != block->atUpperAccepted || block->atLower != block->atLowerAccepted) [[unlikely]] {
        block->atUpper = block->atUpperAccepted;
        block->atLower = block->atLowerAccepted;
      }
      break;
    case OpUpdate:
      updateLimitState(*block);
      break;
    case OpCommit:
      block->atLowerAccepted = block->atLower;
      block->atUpperAccepted = block->atUpper;
      break;
    default:
      break;
  }
  return true;
}

bool LockElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t* dataBlock,
                 std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      block->lockLimitAngle = block->lockLimitAngleAccepted = 0.0;
      block->lockStickConductance = block->lockStickConductanceAccepted = 0.0;
      block->lockLimitConductance = block->lockLimitConductanceAccepted = 0.0;
      break;
    case OpInitCoefficients:
      setLockCoefficients(*block);
      block->lockLimitAngleAccepted = block->lockLimitAngle;
      block->lockStickConductanceAccepted = block->lockStickConductance;
      block->lockLimitConductanceAccepted = block->lockLimitConductance;
      break;
    case OpDeclarePattern:
    case OpStampJacobian:
      stampLock(*block, JacobianArrays(jacobianBlock, *record));
      break;
    case OpInitRhs:
      bindVectors(dataBlock, *record).rhs.add(var::LimitFlow, block->lockLimitAngle);
      break;
    case OpRestoreState:
      if (block->sticking != block->stickingAccepted || block->atUpper != block->atUpperAccepted ||
          block->atLower != block->atLowerAccepted) [[unlikely]] {
        block->lockLimitAngle = block->lockLimitAngleAccepted;
        block->lockStickConductance = block->lockStickConductanceAccepted;
        block->lockLimitConductance = block->lockLimitConductanceAccepted;
      }
      break;
    case OpUpdateCoefficients:
      setLockCoefficients(*block);
      break;
    case OpStampRhs: {
      // Torque of the stick node and flow of the limit node to ground, each
      // +into the ground row and -into its node's row; then the held angle.
      const HostVectors v = bindVectors(dataBlock, *record);
      const double ground = v.x[var::GND];
      const double stick = block->lockStickConductance * (v.x[var::StickNode] - ground);
      const double limit = block->lockLimitConductance * (v.x[var::LimitNode] - ground);
      v.rhs.add(var::GND, limit + stick);
      v.rhs.add(var::StickNode, -stick);
      v.rhs.add(var::LimitNode, -limit);
      v.rhs.add(var::LimitFlow, block->lockLimitAngle);
      break;
    }
    case OpCommit:
      block->lockLimitAngleAccepted = block->lockLimitAngle;
      block->lockStickConductanceAccepted = block->lockStickConductance;
      block->lockLimitConductanceAccepted = block->lockLimitConductance;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
