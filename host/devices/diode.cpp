// D: one line for two diodes. A model that gives any of RON, ROFF and VFWD
// makes the piecewise-linear power diode; otherwise the exponential
// junction.
#include "devices/devices.h"

namespace qsim {

std::unique_ptr<Device> makeDiode(const Element& element, const BuildContext& context) {
  const Model& model = *context.model;
  const bool piecewise =
      model.parameters.count("RON") + model.parameters.count("ROFF") + model.parameters.count("VFWD") > 0;
  return piecewise ? makeIdealDiode(element, context) : makeJunctionDiode(element, context);
}

}  // namespace qsim
