// Torques the host supplies: the characteristic friction KFRCCH * m(OMEGA)
// and the external torque KEXT * MEXT(t), both between the friction node and
// ground.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "plugin/entry_list.h"

namespace quorvel {
namespace {
constexpr PatternEntry kCharacteristicPattern[] = {
    {19, 19, EntryInRhs}, {19, 8, EntryInRhs}, {8, 19, EntryInRhs}, {8, 8, EntryInRhs}};
}  // namespace

bool CharacteristicFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
                                   std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::MFRCCH);
      resetParameter(*block, Param::KFRCCH);
      block->enableFlags.characteristicEnabled = 0;
      block->eventFlags.chEvent = 0;
      block->MFRCCH_VAL = block->chAccepted = block->chRate = block->chRateAccepted = block->chSlope = 0.0;
      break;
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian,
                       declareElementBlock(*block, jacobian, PatternCharacteristic, kCharacteristicPattern), 0.0);
      break;
    }
    default:
      break;
  }
  return true;
}

bool ExternalTorqueElement(InstanceBlock* block, const HostInstanceRecord*, std::uint8_t*, std::uint8_t*,
                           unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::MEXT);
      resetParameter(*block, Param::KEXT);
      block->enableFlags.externalEnabled = 0;
      block->eventFlags.extEvent = 0;
      block->MEXT_VAL = block->extAccepted = block->extRate = block->extRateAccepted = 0.0;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
