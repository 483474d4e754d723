// H: current-controlled voltage source, x_a - x_b = r * I(control), r in
// ohms; its own current I(Hname) flows into n+ through the source.
#include "devices/devices.h"

namespace qsim {

namespace {

class Ccvs final : public Device {
 public:
  explicit Ccvs(const Element& element) : Device(element.name), element_(element) {}

  void declare(Structure& s) override {
    const int a = s.node(element_.node1), b = s.node(element_.node2);
    branch_ = s.addBranch(element_.name, s.branchNature(a, b));
    s.incidence(a, b, branch_);
  }
  // The controlling branch may come later in the netlist.
  void initialize(Structure& s) override {
    s.conductance(branch_, s.branch(element_.controls[0].text), -element_.gain);
  }
  bool loads() const override { return false; }

 private:
  const Element& element_;
  int branch_ = -1;
};

}  // namespace

std::unique_ptr<Device> makeCcvs(const Element& element, const BuildContext&) {
  return std::make_unique<Ccvs>(element);
}

}  // namespace qsim
