// Stick friction: holds the rotor while it turns slowly and the driving
// torque stays below the break-off torque MSTK.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "plugin/entry_list.h"

namespace quorvel {
namespace {
// Entries 0-3: the ideal coupling friction node -> stick node; entries 4-7:
// the stick node's conductance to ground, valued by the lock element.
constexpr PatternEntry kStickPattern[] = {{19, 29, 0},          {29, 19, 0},         {22, 29, 0},
                                          {29, 22, 0},          {22, 22, EntryInRhs}, {22, 8, EntryInRhs},
                                          {8, 22, EntryInRhs},  {8, 8, EntryInRhs}};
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
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      const int first = declareElementBlock(*block, jacobian, PatternStick, kStickPattern);
      writeValues(jacobian, first, {1.0, 1.0, -1.0, -1.0});
      writeConductance(jacobian, first + 4, 0.0);
      break;
    }
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
