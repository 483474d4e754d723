// Torques the host supplies: the characteristic friction KFRCCH * m(OMEGA)
// and the external torque KEXT * MEXT(t). Both are carried from the friction
// node x[19] to ground x[8] like a friction torque: a positive value brakes a
// rotor turning in the positive direction, and both count in MFRC.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "mechanics/numeric_helpers.h"
#include "abi/entry_list.h"
#include "abi/variable_layout.h"

namespace quorvel {
namespace {
// The torque goes into rhs; the entries carry the secant slope.
constexpr auto kCharacteristicPattern = frictionTerminals(EntryInRhs);

// Secant slope of the characteristic torque over the speed change since the
// accepted step [Nms/rad]: the host gives values only, no derivative. With no
// speed change a torque change is treated as a rigid step (1e16, whatever its
// sign); a very small speed change saturates to the same bound.
double characteristicSlope(const InstanceBlock& block) {
  const double dOmega = block.OMEGA - block.omegaAccepted;
  const double dTorque = block.MFRCCH_VAL - block.chAccepted;
  if (dOmega != 0.0) return Clamp(dTorque / dOmega, -kHuge, kHuge);
  return dTorque == 0.0 ? 0.0 : kHuge;
}
}  // namespace

// MFRCCH given as a number enables the element without any query at the
// host; the number then stands for a constant characteristic, so the element
// carries KFRCCH * MFRCCH (saturated). MFRCCH_VAL receives the raw value before
// OpUpdate, from the host or from the number.
bool CharacteristicFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t* dataBlock,
                                   std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::MFRCCH);
      resetParameter(*block, Param::KFRCCH);
      block->enableFlags.characteristicEnabled = 0;
      block->eventFlags.chEvent = 0;
      block->MFRCCH_VAL = block->chAccepted = block->chRate = block->chRateAccepted = block->chSlope = 0.0;
      break;
    case OpCheckEnabled:
      if (block->value(Param::MFRCCH) != 0.0 || givenByName(*block, Param::MFRCCH))
        block->enableFlags.characteristicEnabled = 1;
      break;
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian,
                       declareElementBlock(*block, jacobian, PatternCharacteristic, kCharacteristicPattern), 0.0);
      break;
    }
    case OpUpdate:
      block->MFRCCH_VAL = Clamp(block->value(Param::KFRCCH) * block->MFRCCH_VAL, -kHuge, kHuge);
      block->chRate = (block->MFRCCH_VAL - block->chAccepted) / block->stepSize;  // [Nm/s]
      if (RapidChangeTest(block->MFRCCH_VAL, block->chAccepted, block->chRate, block->chRateAccepted, 0.0, 0.0))
        block->eventFlags.chEvent = 1;
      break;
    case OpUpdateCoefficients:
      block->chSlope = characteristicSlope(*block);
      break;
    case OpStampJacobian:
      writeConductance(JacobianArrays(jacobianBlock, *record), block->elements[PatternCharacteristic].elementStart,
                       block->chSlope);
      break;
    case OpStampRhs:
      addFrictionNodeTorque(dataBlock, *record, block->MFRCCH_VAL);
      break;
    case OpCommit:
      block->chAccepted = block->MFRCCH_VAL;
      block->chRateAccepted = block->chRate;
      break;
    default:
      break;
  }
  return true;
}

// The external torque does not depend on the unknowns: no Jacobian entries.
// Its rate is kept with the accepted pair but raises no event; the host
// places its own breakpoints for the time functions it evaluates.
bool ExternalTorqueElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t* dataBlock,
                           std::uint8_t*, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::MEXT);
      resetParameter(*block, Param::KEXT);
      block->enableFlags.externalEnabled = 0;
      block->eventFlags.extEvent = 0;
      block->MEXT_VAL = block->extAccepted = block->extRate = block->extRateAccepted = 0.0;
      break;
    case OpCheckEnabled:
      if (block->value(Param::MEXT) != 0.0 || givenByName(*block, Param::MEXT)) block->enableFlags.externalEnabled = 1;
      break;
    case OpUpdate:
      block->MEXT_VAL = Clamp(block->value(Param::KEXT) * block->value(Param::MEXT), -kHuge, kHuge);
      block->extRate = (block->MEXT_VAL - block->extAccepted) / block->stepSize;  // [Nm/s]
      break;
    case OpStampRhs:
      addFrictionNodeTorque(dataBlock, *record, block->MEXT_VAL);
      break;
    case OpCommit:
      block->extAccepted = block->MEXT_VAL;
      block->extRateAccepted = block->extRate;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
