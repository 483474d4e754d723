// Angular position limits: the limit state machine and the lock element,
// which turns the stick and limit states into the conductances of the stick
// node and the limit node to ground.
#include "mechanics/position_limits.h"

#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "plugin/entry_list.h"

namespace quorvel {
namespace {
// Entries 0-3: the ideal coupling angle node -> limit node; entries 4-7: the
// limit node's conductance to ground, valued by the lock element.
constexpr PatternEntry kLimitPattern[] = {{20, 30, 0},         {30, 20, 0},         {24, 30, 0},
                                          {30, 24, 0},         {24, 24, EntryInRhs}, {24, 8, EntryInRhs},
                                          {8, 24, EntryInRhs}, {8, 8, EntryInRhs}};
}  // namespace

void checkLimitValidity(InstanceBlock&) {}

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
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      const int first = declareElementBlock(*block, jacobian, PatternLimit, kLimitPattern);
      writeValues(jacobian, first, {1.0, 1.0, -1.0, -1.0});
      writeConductance(jacobian, first + 4, 0.0);
      break;
    }
    default:
      break;
  }
  return true;
}

bool LockElement(InstanceBlock* block, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*,
                 unsigned operation) {
  switch (operation) {
    case OpReset:
      block->lockLimitAngle = block->lockLimitAngleAccepted = 0.0;
      block->lockStickConductance = block->lockStickConductanceAccepted = 0.0;
      block->lockLimitConductance = block->lockLimitConductanceAccepted = 0.0;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
