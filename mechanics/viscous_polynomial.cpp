// Viscous friction MVSC = KVSC * OMEGA and polynomial friction
// MFRCPOL = KMUL * |OMEGA|^KEXP * sign(OMEGA), both carried from the friction
// node x[19] to ground x[8]: a positive torque brakes a rotor turning in the
// positive direction. Torques in Nm, speeds in rad/s.
#include "component/parameters.h"
#include "mechanics/element_protocol.h"
#include "mechanics/numeric_helpers.h"
#include "abi/entry_list.h"
#include "abi/variable_layout.h"

namespace quorvel {
namespace {
// The viscous law is linear: the host forms its residual from these entries.
constexpr auto kViscousPattern = frictionTerminals(0);
// The polynomial torque goes into rhs; the entries only carry its slope.
constexpr auto kPolynomialPattern = frictionTerminals(EntryInRhs);

// d(MFRCPOL)/d(OMEGA) = KMUL * KEXP * |OMEGA|^(KEXP-1) [Nms/rad], saturated
// like the law itself. It needs no sign: the law is odd in OMEGA. At
// OMEGA = 0 with KEXP < 1 the slope is infinite; SafePower makes it 0.
double polynomialSlope(const InstanceBlock& block, double omega) {
  const double kmul = block.value(Param::KMUL);
  const double kexp = block.value(Param::KEXP);
  return PolynomialFrictionLaw(omega, 0.0, 0.0, kmul * kexp, kexp - 1.0, 0.0, 0.0, false);
}
}  // namespace

bool ViscousFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t*,
                            std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::KVSC);
      block->MVSC = 0.0;
      block->enableFlags.viscousEnabled = 0;
      break;
    case OpCheckEnabled:
      // A NaN coefficient compares unequal to 0 and so enables the element.
      if (block->value(Param::KVSC) != 0.0 || givenByName(*block, Param::KVSC)) block->enableFlags.viscousEnabled = 1;
      break;
    case OpDeclarePattern: {
      const JacobianArrays jacobian(jacobianBlock, *record);
      writeConductance(jacobian, declareElementBlock(*block, jacobian, PatternViscous, kViscousPattern),
                       block->value(Param::KVSC));
      break;
    }
    case OpUpdate:
      // OMEGA = x[19] - x[8], read at the start of this Evaluate.
      block->MVSC = block->value(Param::KVSC) * block->OMEGA;
      break;
    case OpStampJacobian:
      // KVSC may be re-evaluated by the host at every call.
      writeConductance(JacobianArrays(jacobianBlock, *record), block->elements[PatternViscous].elementStart,
                       block->value(Param::KVSC));
      break;
    default:
      break;
  }
  return true;
}

bool PolynomialFrictionElement(InstanceBlock* block, const HostInstanceRecord* record, std::uint8_t* dataBlock,
                               std::uint8_t* jacobianBlock, unsigned operation) {
  switch (operation) {
    case OpReset:
      resetParameter(*block, Param::KMUL);
      resetParameter(*block, Param::KEXP);
      block->MFRCPOL = block->polAccepted = block->polRate = block->polRateAccepted = 0.0;
      block->enableFlags.polynomialEnabled = 0;
      block->eventFlags.polEvent = 0;
      break;
    case OpCheckEnabled:
      if (block->value(Param::KMUL) != 0.0 || givenByName(*block, Param::KMUL))
        block->enableFlags.polynomialEnabled = 1;
      break;
    case OpDeclarePattern: {
      // A disabled element keeps zeros; an enabled one starts with its slope
      // at the initial speed.
      const JacobianArrays jacobian(jacobianBlock, *record);
      const int first = declareElementBlock(*block, jacobian, PatternPolynomial, kPolynomialPattern);
      const double g0 =
          block->enableFlags.polynomialEnabled ? polynomialSlope(*block, block->value(Param::OMEGA0)) : 0.0;
      writeConductance(jacobian, first, g0);
      break;
    }
    case OpUpdate: {
      block->MFRCPOL = PolynomialFrictionLaw(block->OMEGA, 0.0, 0.0, block->value(Param::KMUL),
                                             block->value(Param::KEXP), 0.0, 0.0, true);
      // Rate over the step [Nm/s]; a torque that moves too fast against the
      // accepted step asks for a shorter step.
      block->polRate = (block->MFRCPOL - block->polAccepted) / block->stepSize;
      if (RapidChangeTest(block->MFRCPOL, block->polAccepted, block->polRate, block->polRateAccepted, 0.0, 0.0))
        block->eventFlags.polEvent = 1;
      break;
    }
    case OpStampJacobian:
      writeConductance(JacobianArrays(jacobianBlock, *record), block->elements[PatternPolynomial].elementStart,
                       polynomialSlope(*block, block->OMEGA));
      break;
    case OpStampRhs:
      addFrictionNodeTorque(dataBlock, *record, block->MFRCPOL);
      break;
    case OpCommit:
      block->polAccepted = block->MFRCPOL;
      block->polRateAccepted = block->polRate;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace quorvel
