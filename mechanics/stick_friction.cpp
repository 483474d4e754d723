// Stick friction: holds the rotor while it turns slowly and the driving
// torque MACX stays below the break-off torque MSTK, and frees it when MACX
// exceeds MSTK. The holding itself is the stick coupling: the stick node
// x[22] turns with the friction node x[19] (coupling torque x[29]) and is
// tied to ground by the lock element's conductance, KSTK while sticking. A
// position limit that is active holds the rotor too, so the stick state
// follows it.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "abi/entry_list.h"
#include "abi/variable_layout.h"

namespace quorvel {
namespace {
// The stick node turns with the friction node; the lock element ties it to
// ground.
constexpr auto kStickPattern = lockedCoupling(var::FrictionNode, var::StickNode, var::StickTorque);

bool limitActive(const InstanceBlock& block) { return block.atUpper != 0 || block.atLower != 0; }

// Initial state from OMEGA0 and the limit states as they stand. A speed
// exactly on the band edge with no limit active keeps whatever state there is.
void initStickState(InstanceBlock& block) {
  const double w = block.value(Param::OMEGA0);
  const double band = block.value(Param::OMEGASTK);
  if (!limitActive(block) && (w > band || w < -band)) {
    block.sticking = block.stickingAccepted = 0;
  } else if ((-band < w && w < band) || limitActive(block)) {
    block.sticking = block.stickingAccepted = 1;
  }
}

// The stick state machine against the accepted state, then the band check.
// Every comparison is strict: a speed of exactly +-OMEGASTK is outside the
// band, a torque of exactly +-MSTK neither breaks off nor lets the rotor stick.
void updateStickState(InstanceBlock& block) {
  const double band = block.value(Param::OMEGASTK);
  const double mstk = block.value(Param::MSTK);
  const double omega = block.OMEGA;
  const double macx = block.MACX;
  if (block.stickingAccepted) {
    if (!limitActive(block) && (macx > mstk || macx < -mstk)) [[unlikely]]
      block.sticking = 0;  // break-off
  } else if (-band < omega && omega < band && -mstk < macx && macx < mstk) [[unlikely]] {
    block.sticking = 1;  // slowed into the band with too little torque to keep turning
  } else if (limitActive(block)) [[unlikely]] {
    block.sticking = 1;  // held by a limit
  }
  // A speed that went from beyond one edge of the band to beyond the other
  // within one step skipped the chance to stick.
  const double before = block.omegaAccepted;
  if ((omega > band && before < -band) || (omega < -band && before > band)) [[unlikely]] {
    block.eventFlags.stickEvent = 1;
    block.eventFlags.stickRangeMissed = 1;
  }
}
}  // namespace

bool StickFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
                          std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::OMEGASTK);
      resetParameter(*block, Param::MSTK);
      resetParameter(*block, Param::KSTK);
      block->enableFlags.stickEnabled = 0;
      block->sticking = block->stickingAccepted = 0;
      block->eventFlags.stickEvent = block->eventFlags.stickRangeMissed = 0;
      break;
    case OpCheckEnabled:
      // A NaN band is not positive and leaves the element off.
      if (block->value(Param::OMEGASTK) > 0.0 || givenByName(*block, Param::OMEGASTK))
        block->enableFlags.stickEnabled = 1;
      break;
    case OpInitState:
      initStickState(*block);
      break;
    case OpDeclarePattern:
      declareLockedCoupling(*block, JacobianArrays(jacobianBlock, *record), PatternStick, kStickPattern);
      break;
    case OpRestoreState:
      block->sticking = block->stickingAccepted;
      break;
    case OpUpdate:
      updateStickState(*block);
      break;
    case OpCommit:
      block->stickingAccepted = block->sticking;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
