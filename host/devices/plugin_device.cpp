/*
 * Maps a plug-in instance onto the circuit and loads it. Setup runs in the constructor; declare
 * then maps pins onto circuit nodes and the remaining variables onto new internal unknowns;
 * initialize runs the plug-in's Initialize and records its Jacobian pattern as Structure entries.
 * Each load copies the unknowns into the plug-in, evaluates, and either reports a step request or
 * adds the values to the matrix, residual and scale. The sorted entry lists are rebuilt lazily,
 * inside load, whenever the place array differs from the last one bound. Kept outputs are
 * refreshed after Initialize and after each successful Evaluate.
 */
#include "devices/plugin_device.h"

#include <algorithm>
#include <cmath>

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
  // Pin k of the plug-in is instance node k; a node that is the reference yields -1, which later
  // loops treat as "no unknown".
  for (int k = 0; k < pins; ++k) global_.push_back(s.node(instance_.nodes[static_cast<std::size_t>(k)].text));
  for (int k = pins; k < plugin_->variableCount(); ++k)
    global_.push_back(s.addInternal(instance_.name + "#" + std::to_string(k), Nature::None));
}

void PluginDevice::initialize(Structure& s) {
  auto& plugin = *plugin_;
  // The plug-in sees the circuit's initial values before its Initialize, and its internal
  // variables' values afterwards are written back as the circuit's initial values.
  for (int k = 0; k < plugin.variableCount(); ++k) plugin.x[k] = s.initialValue(unknown(k));
  plugin.initialize();
  // Kept outputs exist before initialize only if an expression asked for them; this gives them the
  // post-Initialize values.
  refreshKept();
  for (int k = library_.description().pinCount(); k < plugin.variableCount(); ++k)
    s.setInitial(unknown(k), plugin.x[k]);
  for (int k = 0; k < plugin.entryCount(); ++k) {
    const int row = plugin.rows[k], column = plugin.columns[k];
    entries_.push_back(s.entry(unknown(row), unknown(column)));
    // An entry flagged as a derivative makes its column a differential unknown.
    if ((plugin.flags[k] & quorvel::EntryDerivative) != 0) s.markDifferential(unknown(column));
  }
}

const double* PluginDevice::keepOutput(int index) {
  // A linear search returns the same pointer for a repeated index. Each value sits in its own heap
  // cell, so earlier pointers stay valid when kept_ grows.
  for (const auto& [kept, value] : kept_)
    if (kept == index) return value.get();
  kept_.emplace_back(index, std::make_unique<double>(plugin_->getOutput(index)));
  return kept_.back().second.get();
}

const VariableTerms& PluginDevice::outputAsVariables(int index, HostServices& services) {
  // Measured on the first call only; `index` is 1-based.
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
    // A negative Structure entry (e.g. one involving the reference) adds nothing to the matrix but
    // can still form a residual term.
    if (entry >= 0) placed_.push_back({k, place[entry]});
    const int row = global_[static_cast<std::size_t>(plugin.rows[k])];
    // Rows of the reference carry no equation, so their terms are dropped.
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
  for (auto* terms : {&plainTerms_, &derivativeTerms_, &rhsTerms_})
    std::stable_sort(terms->begin(), terms->end(), [](const Term& a, const Term& b) { return a.row < b.row; });
  // Sorting by place makes the matrix additions walk memory in order.
  std::sort(placed_.begin(), placed_.end(), [](const Placed& a, const Placed& b) { return a.place < b.place; });
  boundPlace_ = place;
}

namespace {

// Adds each row's terms, as `term` forms them, to its residual and scale.
template <class Term, class Form>
void addByRow(const std::vector<Term>& terms, double* residual, double* scale, Form term) {
  for (std::size_t k = 0; k < terms.size();) {
    const int row = terms[k].row;
    double sum = 0.0, size = 0.0;
    for (; k < terms.size() && terms[k].row == row; ++k) term(terms[k], sum, size);
    residual[row] += sum;
    scale[row] += size;
  }
}

}  // namespace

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
    // The reference node reads as 0 for both value and derivative.
    x[k] = g >= 0 ? load.x[g] : 0.0;
    xdot[k] = g >= 0 ? load.xdot[g] : 0.0;
  }
  const double in[6] = {0.0, load.time, load.step, load.factor, static_cast<double>(load.iteration), load.hmin};
  ++load.evaluateCalls;
  double requested = 0.0;
  // A nonzero result is a step request: nothing is added to the matrix or residual, and the
  // requested size goes back to the solver.
  if (plugin.evaluate(in, &requested)) {
    load.stepRequest = true;
    load.requestedStep = requested;
    return;
  }
  // Binding here, after a successful Evaluate, follows any change of the place array without a
  // separate call.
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
  addByRow(plainTerms_, residual, scale, [&](const Term& t, double& sum, double& size) {
    const double term = value[t.entry] * x[t.column];
    sum += term;
    size += std::fabs(term);
  });
  addByRow(rhsTerms_, residual, scale,
           [&](const Term& t, double&, double& size) { size += std::fabs(value[t.entry] * x[t.column]); });
  const double a = load.factor;
  const double* history = load.history;
  addByRow(derivativeTerms_, residual, scale, [&](const Term& t, double& sum, double& size) {
    const double coefficient = value[t.entry] / a;
    const double term = coefficient * xdot[t.column];
    const double past = t.history >= 0 ? history[t.history] : 0.0;
    sum += term;
    // The derivative term's size also counts the linearised x part and the history part, since the
    // row's sum cancels them.
    size += std::fabs(term) + std::fabs(value[t.entry] * x[t.column]) + std::fabs(coefficient * past);
  });
}

}  // namespace qsim
