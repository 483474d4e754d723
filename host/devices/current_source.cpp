// I: the current i(t) flows from n+ through the source to n- (on rotational
// nodes a torque: I 0 n 2 drives node n with 2 Nm).
#include "devices/devices.h"
#include "devices/source_value.h"

namespace qsim {

namespace {

class CurrentSource final : public Device {
 public:
  CurrentSource(const Element& element, Expressions& expressions, NonFiniteWatch* watch)
      : Device(element.name), element_(element), value_(element, expressions, watch) {}

  void declare(Structure& s) override {
    a_ = s.node(element_.node1);
    b_ = s.node(element_.node2);
  }
  void load(Load& load) override {
    const double current = value_.at(load.time);
    load.add(a_, current);
    load.add(b_, -current);
  }
  double nextBreakpoint(double after) const override { return value_.nextBreakpoint(after); }

 private:
  const Element& element_;
  SourceValue value_;
  int a_ = -1, b_ = -1;
};

}  // namespace

std::unique_ptr<Device> makeCurrentSource(const Element& element, const BuildContext& context) {
  return std::make_unique<CurrentSource>(element, context.expressions, context.watch);
}

}  // namespace qsim
