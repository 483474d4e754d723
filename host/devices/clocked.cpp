// An A line becomes the device its model and arguments call for: a
// modulator for a PWM model; for a CLOCK model, a controller when the line
// names a LIBRARY, else a clocked block.
#include "devices/devices.h"

namespace qsim {

std::unique_ptr<Device> makeClocked(const Element& element, const BuildContext& context) {
  if (context.model->type == "PWM") return makeModulator(element, context);
  for (const auto& argument : element.arguments)
    if (argument.key.name == "LIBRARY") return makeController(element, context);
  return makeClockedBlock(element, context);
}

}  // namespace qsim
