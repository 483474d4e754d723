// F: current-controlled current source; gain times the branch current of
// the controlling device (V, L, E or H) flows from n+ through the source
// to n-.
#include "devices/devices.h"

namespace qsim {

namespace {

class Cccs final : public Device {
 public:
  explicit Cccs(const Element& element) : Device(element.name), element_(element) {}

  void declare(Structure&) override {}
  // The controlling branch may come later in the netlist.
  void initialize(Structure& s) override {
    const int control = s.branch(element_.controls[0].text);
    s.conductance(s.node(element_.node1), control, element_.gain);
    s.conductance(s.node(element_.node2), control, -element_.gain);
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
};

}  // namespace

std::optional<CircuitInput> cccsCurrent(const Element& element, Structure& structure) {
  const int control = structure.branch(element.controls[0].text);
  if (control < 0) return std::nullopt;
  return CircuitInput{{{control, element.gain}}, nullptr, ""};
}

std::unique_ptr<Device> makeCccs(const Element& element, const BuildContext&) {
  return std::make_unique<Cccs>(element);
}

}  // namespace qsim
