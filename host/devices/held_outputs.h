#pragma once
// The outputs of a clocked device: voltages (speeds) V(node1, node2) that
// hold their values between the device's instants. Each is a branch with
// x_a - x_b - value = 0, its current flowing into node1 through the output
// as for a V source; values change only through update().
#include <string>
#include <vector>

#include "devices/device.h"
#include "netlist/netlist.h"

namespace qsim {

class HeldOutputs {
 public:
  void declare(Structure& s, const std::string& owner, const std::vector<HeldOutput>& outputs) {
    for (const auto& output : outputs) {
      const int a = s.node(output.node1), b = s.node(output.node2);
      const int branch = s.addBranch(owner + ":" + output.node1, s.branchNature(a, b));
      s.incidence(a, b, branch);
      ports_.push_back({a, b, branch});
    }
    values_.assign(outputs.size(), 0.0);
    pending_ = values_;
  }
  std::size_t size() const { return values_.size(); }
  double value(std::size_t k) const { return values_[k]; }
  // The value output k takes at the next update().
  void set(std::size_t k, double value) { pending_[k] = value; }
  bool update() {
    const bool changed = pending_ != values_;
    values_ = pending_;
    return changed;
  }
  void load(Load& load) const {
    for (std::size_t k = 0; k < ports_.size(); ++k) load.add(ports_[k].branch, -values_[k]);
  }
  void impose(double* x) const {
    for (std::size_t k = 0; k < ports_.size(); ++k) {
      const Port& port = ports_[k];
      if (port.a >= 0) x[port.a] = (port.b >= 0 ? x[port.b] : 0.0) + values_[k];
    }
  }

 private:
  struct Port {
    int a, b, branch;
  };
  std::vector<Port> ports_;
  std::vector<double> values_, pending_;
};

}  // namespace qsim
