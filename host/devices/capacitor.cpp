// C: the flow C * d(x_a - x_b)/dt (on rotational nodes an inertia of C
// kgm^2 when b is the reference). IC= sets the initial difference x_a - x_b.
#include "devices/devices.h"

namespace qsim {

namespace {

class Capacitor final : public Device {
 public:
  explicit Capacitor(const Element& element) : Device(element.name), element_(element) {}

  void declare(Structure& s) override {
    const int a = s.node(element_.node1), b = s.node(element_.node2);
    s.twoTerminal(s.capacitances, a, b, element_.value);
    if (!element_.initial) return;
    if (a >= 0) {
      s.setInitial(a, *element_.initial + s.initialValue(b));
    } else {
      s.setInitial(b, -*element_.initial);
    }
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
};

}  // namespace

std::unique_ptr<Device> makeCapacitor(const Element& element, const BuildContext&) {
  return std::make_unique<Capacitor>(element);
}

}  // namespace qsim
