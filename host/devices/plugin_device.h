#pragma once
// An instance of a plug-in model: its pins are nodes of the circuit, its
// internal variables new unknowns, its Jacobian entries the places the
// plug-in writes at every Evaluate.
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/instance_quantities.h"
#include "netlist/netlist.h"
#include "plugins/plugin_library.h"

namespace qsim {

class PluginDevice final : public Device {
 public:
  // Creates the instance and runs Setup with the parameter text; throws PluginError.
  PluginDevice(const PluginLibrary& library, const Instance& instance, const std::string& parameterText);

  void declare(Structure& s) override;
  // Initialize with the circuit's initial values, then the plug-in's own
  // initial values and its Jacobian pattern; throws PluginError.
  void initialize(Structure& s) override;
  void load(Load& load) override;
  void accept(const Accepted&) override { plugin_->acceptStep(); }

  PluginInstance& plugin() { return *plugin_; }
  const PluginInstance& plugin() const { return *plugin_; }
  const Description& description() const { return library_.description(); }
  // The unknown of plug-in variable k; -1 for the reference node.
  int unknown(int k) const { return global_[static_cast<std::size_t>(k)]; }
  // Where the value of output `index` (1-based) at the last Evaluate is
  // kept, for expressions that read it.
  const double* keepOutput(int index);
  // The plug-in variables that output `index` (1-based) equals; empty when
  // it is none of them or the difference of two. Measured once, on a
  // throwaway instance that hears `services`.
  const VariableTerms& outputAsVariables(int index, HostServices& services);

 private:
  const PluginLibrary& library_;
  const Instance& instance_;
  const std::string parameterText_;
  std::unique_ptr<PluginInstance> plugin_;
  std::vector<VariableTerms> outputVariables_;  // by output, once measured
  // The plug-in's entries sorted once by what the load does with them, so
  // that the load runs straight loops: every entry with a place adds its
  // value to the matrix; the rest are terms of rows (never the
  // reference's), formed by the host (plain and derivative) or already in
  // rhs (only counted in the row's scale). Terms are sorted by row: a row's
  // sums stay in registers and the row is written once (a store per term
  // would chain the terms of a row through memory, a store-to-load round
  // trip each).
  struct Placed {
    int entry, place;
  };
  struct Term {
    int entry, row, column, history;  // history: the column's unknown, for the derivative's history
  };
  void bind(const int* place);
  std::vector<int> global_;   // plug-in variable -> unknown
  std::vector<int> entries_;  // plug-in entry -> Structure entry
  std::vector<Placed> placed_;
  std::vector<Term> plainTerms_, derivativeTerms_, rhsTerms_;
  std::vector<std::pair<int, int>> rhsRows_;  // (plug-in variable, its unknown) where that is no reference
  std::vector<std::pair<int, std::unique_ptr<double>>> kept_;  // output index, value
  void refreshKept();
  const int* boundPlace_ = nullptr;
};

}  // namespace qsim
