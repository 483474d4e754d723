// L: its current is an unknown, I(Lname), flowing from n1 through the
// inductor to n2; branch equation x_a - x_b - L dI/dt = 0. IC= sets the
// initial current.
#include "devices/devices.h"

namespace qsim {

namespace {

class Inductor final : public Device {
 public:
  explicit Inductor(const Element& element) : Device(element.name), element_(element) {}

  void declare(Structure& s) override {
    const int a = s.node(element_.node1), b = s.node(element_.node2);
    const int branch = s.addBranch(element_.name, s.branchNature(a, b));
    s.incidence(a, b, branch);
    s.capacitance(branch, branch, -element_.value);
    if (element_.initial) s.setInitial(branch, *element_.initial);
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
};

}  // namespace

std::unique_ptr<Device> makeInductor(const Element& element, const BuildContext&) {
  return std::make_unique<Inductor>(element);
}

}  // namespace qsim
