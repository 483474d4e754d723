// An A line becomes the device its model and arguments call for: a
// modulator for a PWM model; for a CLOCK model, a controller when the line
// names a LIBRARY, else a clocked block. Beside it, the expressions of the
// lines' NAME={expr} arguments, which all of them read.
#include "devices/devices.h"

namespace qsim {

NetlistError argumentError(const Element& element, const Argument& argument, const ExpressionError& error) {
  Location where = argument.value.where;
  if (error.position >= 0) where.column += error.position;
  return NetlistError(where, "in " + element.name + " " + argument.key.text + "=: " + error.what());
}

std::unique_ptr<CircuitExpression> compileArgument(const Element& element, const Argument& argument,
                                                   const Expressions& expressions, CircuitResolver& resolver) {
  try {
    return std::make_unique<CircuitExpression>(argument.value.text, expressions, resolver);
  } catch (const ExpressionError& error) {
    throw argumentError(element, argument, error);
  }
}

std::unique_ptr<Device> makeClocked(const Element& element, const BuildContext& context) {
  if (context.model->type == "PWM") return makeModulator(element, context);
  for (const auto& argument : element.arguments)
    if (argument.key.name == "LIBRARY") return makeController(element, context);
  return makeClockedBlock(element, context);
}

}  // namespace qsim
