#include "devices/plugin_device.h"

namespace qsim {

PluginDevice::PluginDevice(const PluginLibrary& library, const Instance& instance, const std::string& parameterText)
    : Device(instance.name),
      library_(library),
      instance_(instance),
      parameterText_(parameterText),
      plugin_(std::make_unique<PluginInstance>(library, instance.name)) {
  plugin_->setup(parameterText);
}

void PluginDevice::declare(Structure& s) {
  const int pins = library_.description().pinCount();
  for (int k = 0; k < pins; ++k) global_.push_back(s.node(instance_.nodes[static_cast<std::size_t>(k)].text));
  for (int k = pins; k < plugin_->variableCount(); ++k)
    global_.push_back(s.addInternal(instance_.name + "#" + std::to_string(k), Nature::None));
}

void PluginDevice::initialize(Structure& s) {
  auto& plugin = *plugin_;
  for (int k = 0; k < plugin.variableCount(); ++k) plugin.x[k] = s.initialValue(unknown(k));
  plugin.initialize();
  refreshKept();
  for (int k = library_.description().pinCount(); k < plugin.variableCount(); ++k)
    s.setInitial(unknown(k), plugin.x[k]);
  for (int k = 0; k < plugin.entryCount(); ++k) {
    const int row = plugin.rows[k], column = plugin.columns[k];
    entries_.push_back(s.entry(unknown(row), unknown(column)));
    if ((plugin.flags[k] & quorvel::EntryDerivative) != 0) s.markDifferential(unknown(column));
  }
}

const double* PluginDevice::keepOutput(int index) {
  for (const auto& [kept, value] : kept_)
    if (kept == index) return value.get();
  kept_.emplace_back(index, std::make_unique<double>(plugin_->getOutput(index)));
  return kept_.back().second.get();
}

const VariableTerms& PluginDevice::outputAsVariables(int index, HostServices& services) {
  if (outputVariables_.empty()) outputVariables_ = outputsAsVariables(library_, name(), parameterText_, services);
  return outputVariables_[static_cast<std::size_t>(index - 1)];
}

void PluginDevice::refreshKept() {
  for (auto& [index, value] : kept_) *value = plugin_->getOutput(index);
}

void PluginDevice::bind(const int* place) {
  const auto& plugin = *plugin_;
  placed_.clear();
  plainTerms_.clear();
  derivativeTerms_.clear();
  rhsTerms_.clear();
  rhsRows_.clear();
  for (int k = 0; k < plugin.variableCount(); ++k)
    if (global_[static_cast<std::size_t>(k)] >= 0) rhsRows_.emplace_back(k, global_[static_cast<std::size_t>(k)]);
  for (int k = 0; k < plugin.entryCount(); ++k) {
    const int entry = entries_[static_cast<std::size_t>(k)];
    if (entry >= 0) placed_.push_back({k, place[entry]});
    const int row = global_[static_cast<std::size_t>(plugin.rows[k])];
    if (row < 0) continue;
    const int column = plugin.columns[k];
    const Term term{k, row, column, global_[static_cast<std::size_t>(column)]};
    if ((plugin.flags[k] & quorvel::EntryInRhs) != 0) {
      rhsTerms_.push_back(term);
    } else if ((plugin.flags[k] & quorvel::EntryDerivative) != 0) {
      derivativeTerms_.push_back(term);
    } else {
      plainTerms_.push_back(term);
    }
  }
  boundPlace_ = place;
}

// Residual of a plug-in row: rhs carries the terms of the EntryInRhs
// entries, negated; the host forms the unflagged terms (value * x) and the
// derivative terms (value / a * xdot, the value being a times the
// coefficient). The linearised size of every term, also of those carried
// in rhs, bounds the rounding of the row's sum.
void PluginDevice::load(Load& load) {
  auto& plugin = *plugin_;
  const int count = plugin.variableCount();
  double* x = plugin.x;
  double* xdot = plugin.xdot;
  for (int k = 0; k < count; ++k) {
    const int g = global_[static_cast<std::size_t>(k)];
    x[k] = g >= 0 ? load.x[g] : 0.0;
    xdot[k] = g >= 0 ? load.xdot[g] : 0.0;
  }
  const double in[6] = {0.0, load.time, load.step, load.factor, static_cast<double>(load.iteration), load.hmin};
  ++load.evaluateCalls;
  double requested = 0.0;
  if (plugin.evaluate(in, &requested)) {
    load.stepRequest = true;
    load.requestedStep = requested;
    return;
  }
  if (load.place != boundPlace_) bind(load.place);
  refreshKept();
  const double* value = plugin.values;
  const double* rhs = plugin.rhs;
  double* residual = load.residual;
  double* scale = load.scale;
  for (const auto& [variable, row] : rhsRows_) {
    const double term = -rhs[variable];
    residual[row] += term;
    scale[row] += std::fabs(term);
  }
  for (const Placed& p : placed_) load.matrix[p.place] += value[p.entry];
  for (const Term& t : plainTerms_) {
    const double term = value[t.entry] * x[t.column];
    residual[t.row] += term;
    scale[t.row] += std::fabs(term);
  }
  for (const Term& t : rhsTerms_) scale[t.row] += std::fabs(value[t.entry] * x[t.column]);
  const double a = load.factor;
  for (const Term& t : derivativeTerms_) {
    const double coefficient = value[t.entry] / a;
    const double term = coefficient * xdot[t.column];
    const double history = t.history >= 0 ? load.history[t.history] : 0.0;
    residual[t.row] += term;
    scale[t.row] += std::fabs(term) + std::fabs(value[t.entry] * x[t.column]) + std::fabs(coefficient * history);
  }
}

}  // namespace qsim
