// S: voltage-controlled switch with ngspice's SW model. With the control
// voltage v = x_c - x_d, it turns on when v > VT + VH and off when
// v < VT - VH, and keeps its state in between; on it conducts 1/RON, off
// 1/ROFF. The state changes only at accepted points; a crossing inside a
// step is located by the solver.
#include "devices/conductance_branch.h"
#include "devices/devices.h"

namespace qsim {

namespace {

class VoltageSwitch final : public Device {
 public:
  VoltageSwitch(const Element& element, const Model& model)
      : Device(element.name),
        element_(element),
        on_(element.on),
        gOn_(1.0 / model.get("RON", 1.0)),
        gOff_(1.0 / model.get("ROFF", 1e12)),
        threshold_(model.get("VT", 0.0)),
        hysteresis_(model.get("VH", 0.0)) {}

  void declare(Structure& s) override {
    branch_.declare(s, s.node(element_.node1), s.node(element_.node2));
    c_ = s.node(element_.controls[0].text);
    d_ = s.node(element_.controls[1].text);
  }
  void load(Load& load) override { branch_.load(load, on_ ? gOn_ : gOff_, 0.0); }
  bool hasCurrent() const override { return true; }
  double current(const double* x) const override { return (on_ ? gOn_ : gOff_) * branch_.voltage(x); }
  bool hasEvents() const override { return true; }
  double eventFraction(const double* x0, const double* x1) const override {
    return on_ ? crossingFraction(control(x0), control(x1), threshold_ - hysteresis_, false)
               : crossingFraction(control(x0), control(x1), threshold_ + hysteresis_, true);
  }
  bool state() const override { return on_; }
  void setState(bool on) override { on_ = on; }
  bool switchState(const double* x) override {
    const double v = control(x);
    const bool next = v > threshold_ + hysteresis_ ? true : v < threshold_ - hysteresis_ ? false : on_;
    const bool changed = next != on_;
    on_ = next;
    return changed;
  }

 private:
  double control(const double* x) const { return nodeDifference(x, c_, d_); }

  const Element& element_;
  ConductanceBranch branch_;
  int c_ = -1, d_ = -1;
  bool on_;
  double gOn_, gOff_, threshold_, hysteresis_;
};

}  // namespace

std::unique_ptr<Device> makeVoltageSwitch(const Element& element, const BuildContext& context) {
  return std::make_unique<VoltageSwitch>(element, *context.model);
}

}  // namespace qsim
