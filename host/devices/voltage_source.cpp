// V: branch equation x_a - x_b - v(t) = 0; its current I(Vname) flows into
// n+ through the source (on rotational nodes: a speed source, its current
// the torque it delivers).
#include "devices/devices.h"
#include "devices/source_value.h"

namespace qsim {

namespace {

class VoltageSource final : public Device {
 public:
  VoltageSource(const Element& element, Expressions& expressions, NonFiniteWatch* watch)
      : Device(element.name), element_(element), value_(element, expressions, watch) {}

  void declare(Structure& s) override {
    const int a = s.node(element_.node1), b = s.node(element_.node2);
    branch_ = s.addBranch(element_.name, s.branchNature(a, b));
    s.incidence(a, b, branch_);
  }
  void load(Load& load) override { load.add(branch_, -value_.at(load.time)); }
  double nextBreakpoint(double after) const override { return value_.nextBreakpoint(after); }

 private:
  const Element& element_;
  SourceValue value_;
  int branch_ = -1;
};

}  // namespace

std::unique_ptr<Device> makeVoltageSource(const Element& element, const BuildContext& context) {
  return std::make_unique<VoltageSource>(element, context.expressions, context.watch);
}

}  // namespace qsim
