#include "devices/devices.h"

namespace qsim {

std::unique_ptr<Device> makeModulator(const Element& element, const BuildContext&) {
  throw NetlistError(element.where, "PWM modulators are not available yet");
}

}  // namespace qsim
