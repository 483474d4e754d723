// R: a constant conductance 1/R between its nodes (on rotational nodes a
// viscous damper of 1/R Nms/rad).
#include "devices/devices.h"

namespace qsim {

namespace {

class Resistor final : public Device {
 public:
  explicit Resistor(const Element& element) : Device(element.name), element_(element) {}

  void declare(Structure& s) override {
    s.twoTerminal(s.conductances, s.node(element_.node1), s.node(element_.node2), 1.0 / element_.value);
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
};

}  // namespace

std::unique_ptr<Device> makeResistor(const Element& element) { return std::make_unique<Resistor>(element); }

}  // namespace qsim
