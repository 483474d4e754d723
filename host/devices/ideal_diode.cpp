// D with RON, ROFF or VFWD: the piecewise-linear power diode. Off it
// conducts v / ROFF; on, from the forward voltage VFWD on, with the slope
// 1/RON, continuously: i = VFWD / ROFF + (v - VFWD) / RON. It turns on when
// v rises above VFWD and off when it falls below; the state changes only at
// accepted points, and a crossing inside a step is located by the solver.
#include "devices/conductance_branch.h"
#include "devices/devices.h"

namespace qsim {

namespace {

class IdealDiode final : public Device {
 public:
  IdealDiode(const Element& element, const Model& model)
      : Device(element.name),
        element_(element),
        gOn_(1.0 / model.get("RON", 1e-3)),
        gOff_(1.0 / model.get("ROFF", 1e6)),
        forward_(model.get("VFWD", 0.0)) {}

  void declare(Structure& s) override { branch_.declare(s, s.node(element_.node1), s.node(element_.node2)); }
  void load(Load& load) override { branch_.load(load, slope(), offset()); }
  bool hasCurrent() const override { return true; }
  double current(const double* x) const override { return slope() * branch_.voltage(x) + offset(); }
  bool hasEvents() const override { return true; }
  double eventFraction(const double* x0, const double* x1) const override {
    return crossingFraction(branch_.voltage(x0), branch_.voltage(x1), forward_, !on_);
  }
  bool state() const override { return on_; }
  void setState(bool on) override { on_ = on; }
  bool switchState(const double* x) override {
    const bool next = branch_.voltage(x) > forward_;
    const bool changed = next != on_;
    on_ = next;
    return changed;
  }

 private:
  double slope() const { return on_ ? gOn_ : gOff_; }
  double offset() const { return on_ ? forward_ * (gOff_ - gOn_) : 0.0; }

  const Element& element_;
  ConductanceBranch branch_;
  bool on_ = false;
  double gOn_, gOff_, forward_;
};

}  // namespace

std::unique_ptr<Device> makeIdealDiode(const Element& element, const BuildContext& context) {
  return std::make_unique<IdealDiode>(element, *context.model);
}

}  // namespace qsim
