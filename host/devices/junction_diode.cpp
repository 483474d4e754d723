// D with IS, N, RS: the exponential junction diode,
// i = IS * (exp(v / (N * VT)) - 1) + GMIN * v with VT = kT/q at 27 degC,
// in series with RS (an internal node when RS > 0). Newton's update of
// the junction voltage is limited as in SPICE: above the critical voltage
// vcrit = N VT ln(N VT / (sqrt(2) IS)) a step is taken on the logarithm of
// the current, and an iterate so limited does not count as converged; nor
// does one whose junction current, predicted by the last linearisation,
// moved beyond tolerance from the current loaded.
#include <algorithm>
#include <cmath>

#include "devices/conductance_branch.h"
#include "devices/devices.h"

namespace qsim {

namespace {

constexpr double kThermalVoltage = 0.025851997;  // V, kT/q at 300.15 K
constexpr double kGmin = 1e-12;                   // S, in parallel with the junction as in SPICE

class JunctionDiode final : public Device {
 public:
  JunctionDiode(const Element& element, const Model& model)
      : Device(element.name),
        element_(element),
        saturation_(model.get("IS", 1e-14)),
        nvt_(model.get("N", 1.0) * kThermalVoltage),
        series_(model.get("RS", 0.0)) {
    critical_ = nvt_ * std::log(nvt_ / (std::sqrt(2.0) * saturation_));
  }

  void declare(Structure& s) override {
    const int a = s.node(element_.node1), k = s.node(element_.node2);
    int junction = a;
    if (series_ > 0.0) {
      junction = s.addInternal(element_.name + "#junction", s.branchNature(a, k));
      s.twoTerminal(s.conductances, a, junction, 1.0 / series_);
    }
    branch_.declare(s, junction, k);
  }
  void load(Load& load) override {
    const double v = branch_.voltage(load.x);
    // A time point's first iterate is limited against the accepted voltage,
    // not against the last iterate of a step that failed.
    const double limited = limit(v, load.iteration == 0 ? accepted_ : previous_);
    if (limited != v) load.limited = true;
    previous_ = limited;
    const double e = std::exp(limited / nvt_);
    loadedCurrent_ = saturation_ * (e - 1.0) + kGmin * limited;
    loadedSlope_ = saturation_ / nvt_ * e + kGmin;
    branch_.load(load, loadedSlope_, loadedCurrent_ - loadedSlope_ * limited);
  }
  bool converged(const double* x, double reltol, double abstol) const override {
    const double predicted = loadedCurrent_ + loadedSlope_ * (branch_.voltage(x) - previous_);
    return std::fabs(predicted - loadedCurrent_) <=
           reltol * std::max(std::fabs(predicted), std::fabs(loadedCurrent_)) + abstol;
  }
  void accept(const Accepted& point) override { previous_ = accepted_ = branch_.voltage(point.x); }
  bool hasCurrent() const override { return true; }
  double current(const double* x) const override {
    const double v = branch_.voltage(x);
    return saturation_ * (std::exp(v / nvt_) - 1.0) + kGmin * v;
  }

 private:
  // SPICE's pnjlim.
  double limit(double next, double old) const {
    if (next <= critical_ || std::fabs(next - old) <= 2.0 * nvt_) return next;
    if (old > 0.0) {
      const double argument = 1.0 + (next - old) / nvt_;
      return argument > 0.0 ? old + nvt_ * std::log(argument) : critical_;
    }
    return nvt_ * std::log(next / nvt_);
  }

  const Element& element_;
  ConductanceBranch branch_;
  double saturation_, nvt_, series_, critical_;
  double previous_ = 0.0;  // V, the junction voltage of the last iterate, as limited
  double accepted_ = 0.0;  // V, the junction voltage at the last accepted point
  double loadedCurrent_ = 0.0, loadedSlope_ = 0.0;  // A and S at previous_
};

}  // namespace

std::unique_ptr<Device> makeJunctionDiode(const Element& element, const BuildContext& context) {
  return std::make_unique<JunctionDiode>(element, *context.model);
}

}  // namespace qsim
