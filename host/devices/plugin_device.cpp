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
  mapped_.clear();
  for (int k = 0; k < plugin_->entryCount(); ++k) {
    const int entry = entries_[static_cast<std::size_t>(k)];
    mapped_.push_back({entry >= 0 ? place[entry] : -1, global_[static_cast<std::size_t>(plugin_->rows[k])]});
  }
  boundPlace_ = place;
}

// Residual of a plug-in row: rhs carries the terms of the EntryInRhs
// entries, negated; the host forms the unflagged terms (value * x) and the
// derivative terms (value / a * xdot, the value being a times the
// coefficient).
void PluginDevice::load(Load& load) {
  auto& plugin = *plugin_;
  const int count = plugin.variableCount();
  for (int k = 0; k < count; ++k) {
    const int g = global_[static_cast<std::size_t>(k)];
    plugin.x[k] = g >= 0 ? load.x[g] : 0.0;
    plugin.xdot[k] = g >= 0 ? load.xdot[g] : 0.0;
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
  for (int k = 0; k < count; ++k) load.add(global_[static_cast<std::size_t>(k)], -plugin.rhs[k]);
  const double a = load.factor;
  for (int k = 0; k < plugin.entryCount(); ++k) {
    const double value = plugin.values[k];
    const Mapped& entry = mapped_[static_cast<std::size_t>(k)];
    if (entry.place >= 0) load.matrix[entry.place] += value;
    const int row = entry.row;
    if (row < 0) continue;
    const std::uint8_t flags = plugin.flags[k];
    const int column = plugin.columns[k];
    // The linearised size of every term, also of those carried in rhs,
    // bounds the rounding of the row's sum.
    const double linear = std::fabs(value * plugin.x[column]);
    if ((flags & quorvel::EntryInRhs) != 0) {
      load.addScale(row, linear);
    } else if ((flags & quorvel::EntryDerivative) != 0) {
      const int g = global_[static_cast<std::size_t>(column)];
      const double history = g >= 0 ? load.history[g] : 0.0;
      load.add(row, value / a * plugin.xdot[column]);
      load.addScale(row, linear + std::fabs(value / a * history));
    } else {
      load.add(row, value * plugin.x[column]);
    }
  }
}

}  // namespace qsim
