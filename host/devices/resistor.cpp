// R: a constant conductance 1/R between its nodes (on rotational nodes a
// viscous damper of 1/R Nms/rad).
#include "devices/devices.h"

namespace qsim {

namespace {

class Resistor final : public Device {
 public:
  explicit Resistor(const Element& element) : Device(element.name), element_(element) {}

  // Stamps the constant 1/R once here, so nothing is added per time point and loads() is false;
  // the node indices are kept for current().
  void declare(Structure& s) override {
    a_ = s.node(element_.node1);
    b_ = s.node(element_.node2);
    s.twoTerminal(s.conductances, a_, b_, 1.0 / element_.value);
  }
  bool loads() const override { return false; }
  bool hasCurrent() const override { return true; }
  // For R = 2 and a difference of 2 between the two nodes, the current is 2 / 2 = 1.
  double current(const double* x) const override {
    return nodeDifference(x, a_, b_) / element_.value;
  }

 private:
  const Element& element_;
  int a_ = -1, b_ = -1;
};

}  // namespace

// The same current as coefficients on unknowns: +1/R on node1 and -1/R on node2. A node whose
// index is below zero gets no term.
std::optional<CircuitInput> resistorCurrent(const Element& element, Structure& structure) {
  CircuitInput input;
  if (const int a = structure.node(element.node1); a >= 0) input.terms.emplace_back(a, 1.0 / element.value);
  if (const int b = structure.node(element.node2); b >= 0) input.terms.emplace_back(b, -1.0 / element.value);
  return input;
}

std::unique_ptr<Device> makeResistor(const Element& element, const BuildContext&) {
  return std::make_unique<Resistor>(element);
}

}  // namespace qsim
