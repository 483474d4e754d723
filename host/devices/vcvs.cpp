// E: voltage-controlled voltage source, x_a - x_b = gain * (x_c - x_d); its
// current I(Ename) flows into n+ through the source, as a V's.
#include "devices/devices.h"

namespace qsim {

namespace {

class Vcvs final : public Device {
 public:
  explicit Vcvs(const Element& element) : Device(element.name), element_(element) {}

  void declare(Structure& s) override {
    const int a = s.node(element_.node1), b = s.node(element_.node2);
    const int branch = s.addBranch(element_.name, s.branchNature(a, b));
    s.incidence(a, b, branch);
    s.conductance(branch, s.node(element_.controls[0].text), -element_.gain);
    s.conductance(branch, s.node(element_.controls[1].text), element_.gain);
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
};

}  // namespace

std::unique_ptr<Device> makeVcvs(const Element& element, const BuildContext&) {
  return std::make_unique<Vcvs>(element);
}

}  // namespace qsim
