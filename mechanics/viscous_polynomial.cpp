// Viscous friction MVSC = KVSC * OMEGA and polynomial friction
// MFRCPOL = KMUL * |OMEGA|^KEXP * sign(OMEGA), both between the friction node
// and ground.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "plugin/entry_list.h"

namespace quorvel {
namespace {
constexpr PatternEntry kViscousPattern[] = {{19, 19, 0}, {19, 8, 0}, {8, 19, 0}, {8, 8, 0}};
constexpr PatternEntry kPolynomialPattern[] = {
    {19, 19, EntryInRhs}, {19, 8, EntryInRhs}, {8, 19, EntryInRhs}, {8, 8, EntryInRhs}};
}  // namespace

bool ViscousFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
                            std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::KVSC);
      block->MVSC = 0.0;
      block->enableFlags.viscousEnabled = 0;
      break;
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian, declareElementBlock(*block, jacobian, PatternViscous, kViscousPattern),
                       block->value(Param::KVSC));
      break;
    }
    default:
      break;
  }
  return true;
}

bool PolynomialFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
                               std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::KMUL);
      resetParameter(*block, Param::KEXP);
      block->MFRCPOL = block->polAccepted = block->polRate = block->polRateAccepted = 0.0;
      block->enableFlags.polynomialEnabled = 0;
      block->eventFlags.polEvent = 0;
      break;
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian, declareElementBlock(*block, jacobian, PatternPolynomial, kPolynomialPattern), 0.0);
      break;
    }
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
