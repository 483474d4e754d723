// Coulomb friction MCLB against the direction of rotation, with a linear
// ramp through zero inside the viscous range |OMEGA| <= OMEGACLB.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "plugin/entry_list.h"

namespace quorvel {
namespace {
constexpr PatternEntry kCoulombPattern[] = {
    {19, 19, EntryInRhs}, {19, 8, EntryInRhs}, {8, 19, EntryInRhs}, {8, 8, EntryInRhs}};
}  // namespace

bool CoulombFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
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
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian, declareElementBlock(*block, jacobian, PatternCoulomb, kCoulombPattern),
                       block->clbConductance);
      break;
    }
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
