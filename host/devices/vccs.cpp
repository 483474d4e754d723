// G: voltage-controlled current source; the current gain * (x_c - x_d)
// flows from n+ through the source to n-.
#include "devices/devices.h"

namespace qsim {

namespace {

class Vccs final : public Device {
 public:
  explicit Vccs(const Element& element) : Device(element.name), element_(element) {}

  // Four fixed entries couple the output nodes a and b with the control nodes c and d: +gain on
  // (a,c) and (b,d), -gain on the crossed pairs. Nothing changes per time point, so loads() is
  // false.
  void declare(Structure& s) override {
    const int a = s.node(element_.node1), b = s.node(element_.node2);
    const int c = s.node(element_.controls[0].text), d = s.node(element_.controls[1].text);
    s.conductance(a, c, element_.gain);
    s.conductance(a, d, -element_.gain);
    s.conductance(b, c, -element_.gain);
    s.conductance(b, d, element_.gain);
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
};

}  // namespace

// The controlled current as a linear input: gain on c and -gain on d. For example, gain 0.5 with
// x_c - x_d = 4 gives 2. A control node below zero adds no term.
std::optional<CircuitInput> vccsCurrent(const Element& element, Structure& structure) {
  CircuitInput input;
  if (const int c = structure.node(element.controls[0].text); c >= 0) input.terms.emplace_back(c, element.gain);
  if (const int d = structure.node(element.controls[1].text); d >= 0) input.terms.emplace_back(d, -element.gain);
  return input;
}

std::unique_ptr<Device> makeVccs(const Element& element, const BuildContext&) {
  return std::make_unique<Vccs>(element);
}

}  // namespace qsim
