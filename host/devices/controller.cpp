#include "devices/devices.h"

namespace qsim {

std::unique_ptr<Device> makeController(const Element& element, const BuildContext&) {
  throw NetlistError(element.where, "controller libraries are not available yet");
}

}  // namespace qsim
