/*
 * Keeps the table of unknowns and the constant stamps that devices declare before the first step.
 * Every unknown goes through add, which grows initial, differential and scaleGroup together with
 * unknowns, so all four stay the same length and share the unknown's index. Node and branch names
 * map to those indices. Stamps and entries with a row or column of -1, the reference node, are
 * dropped, and each stored capacitance marks its column as differential.
 */
#include "devices/device.h"

namespace qsim {

int Structure::add(const std::string& name, Unknown::Kind kind, Nature nature) {
  unknowns.push_back({name, kind, nature});
  initial.push_back(0.0);
  differential.push_back(false);
  scaleGroup.push_back(-1);
  return static_cast<int>(unknowns.size() - 1);
}

int Structure::node(const std::string& name) {
  if (name == "0") return -1;
  // emplace takes the next index only for a new name, so naming a node again returns its first
  // unknown. For example, if two unknowns exist, a new node "out" gets index 2 and the unknown
  // V(out).
  auto [it, inserted] = nodes.emplace(name, static_cast<int>(unknowns.size()));
  if (inserted) {
    add("V(" + name + ")", Unknown::Kind::Node, Nature::None);
    nodeOrder.push_back(name);
  }
  return it->second;
}

int Structure::branch(const std::string& device) const {
  auto found = branches_.find(device);
  return found != branches_.end() ? found->second : -1;
}

std::vector<std::string> Structure::branchNames() const {
  std::vector<std::string> names;
  for (const auto& [name, index] : branches_) names.push_back(name);
  return names;
}

int Structure::addBranch(const std::string& device, Nature nature) {
  const int index = add("I(" + device + ")", Unknown::Kind::Branch, nature);
  branches_[device] = index;
  return index;
}

int Structure::addInternal(const std::string& name, Nature nature) {
  return add(name, Unknown::Kind::Internal, nature);
}

void Structure::conductance(int row, int column, double value) {
  if (row >= 0 && column >= 0) conductances.push_back({row, column, value});
}

void Structure::capacitance(int row, int column, double value) {
  if (row < 0 || column < 0) return;
  capacitances.push_back({row, column, value});
  markDifferential(column);
}

void Structure::twoTerminal(std::vector<Stamp>& list, int a, int b, double value) {
  for (const auto& [row, column, sign] : {Stamp{a, a, 1.0}, Stamp{a, b, -1.0}, Stamp{b, a, -1.0}, Stamp{b, b, 1.0}}) {
    if (row < 0 || column < 0) continue;
    list.push_back({row, column, sign * value});
    // Only the capacitance list marks columns differential; the list is told apart by its address,
    // so a conductance list passed here marks nothing.
    if (&list == &capacitances) markDifferential(column);
  }
}

void Structure::incidence(int a, int b, int branch) {
  conductance(a, branch, 1.0);
  conductance(b, branch, -1.0);
  conductance(branch, a, 1.0);
  conductance(branch, b, -1.0);
}

Nature Structure::branchNature(int a, int b) const {
  // When a is the reference, b's nature is used. When both are the reference, the result is
  // Electrical.
  const int node = a >= 0 ? a : b;
  return node >= 0 ? unknowns[static_cast<std::size_t>(node)].nature : Nature::Electrical;
}

int Structure::entry(int row, int column) {
  if (row < 0 || column < 0) return -1;
  // The returned index is what Load::place later maps to a position in the solver's matrix.
  entries.emplace_back(row, column);
  return static_cast<int>(entries.size() - 1);
}

void Structure::markDifferential(int column) {
  if (column >= 0) differential[static_cast<std::size_t>(column)] = true;
}

void Structure::setInitial(int unknown, double value) {
  if (unknown >= 0) initial[static_cast<std::size_t>(unknown)] = value;
}

}  // namespace qsim
