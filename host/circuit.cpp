/*
 * Turns a parsed netlist into the unknowns, linear stamps, initial values, plug-in instances and
 * saved signals the solver works on, and answers the plug-ins' calls back into the host.
 * checkAndBuild runs in stages: load libraries, number nodes and then V and L branch currents,
 * give every node a nature and check its path to node 0, stamp the linear elements, set initial
 * values, set up and initialize each instance and add its own variables as unknowns, mark
 * differential unknowns, and pick the signals. The errors of a stage are collected and thrown
 * together as NetlistErrors before the next stage depends on them. Parameter texts are recorded as
 * quantities that lookup, value and characteristic later resolve for the plug-ins.
 */
#include "circuit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>

namespace qsim {

namespace {

constexpr const char* kDefaultModel = "QUORVEL";

// Disjoint sets over node indices, for natures and for paths to ground.
struct Components {
  explicit Components(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  // Path halving: each step points a node at its grandparent, so later finds take fewer steps.
  std::size_t find(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  // The root of a is hung under the root of b, with no ranks; joining a set with itself changes
  // nothing.
  void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
  std::vector<std::size_t> parent;
};

// The shortest decimal text that reads back as the same double: 0.1 gives "0.1", not its 17-digit
// expansion.
std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A text that the plug-in's own number reader would take for a number, or
// that would be cut at a comma, travels under a name of the host's instead.
bool needsAlias(const std::string& text) {
  // For example, "1.5k" and "10 m" consist only of the characters listed below and are aliased,
  // while "R1" contains an R and travels as written.
  if (text.find(',') != std::string::npos) return true;
  return text.find_first_not_of("0123456789 .+-EPNUMKepnumk") == std::string::npos;
}

// Appends the close candidates that closeNames finds, if there are any, to an error message.
std::string withCloseNames(std::string message, const std::string& name, const std::vector<std::string>& candidates) {
  const auto close = closeNames(name, candidates);
  if (!close.empty()) {
    message += "; close names:";
    for (const auto& candidate : close) message += " " + candidate;
  }
  return message;
}

}  // namespace

Circuit::Circuit(const Netlist& netlist, Expressions& expressions, const CircuitOptions& options)
    : netlist_(netlist), expressions_(expressions), echoMessages_(options.echoMessages) {
  // Services are set before building because the plug-ins' Setup and Initialize may already call
  // back into this circuit.
  PluginLibrary::setActiveServices(this);
  try {
    checkAndBuild(options);
  } catch (...) {
    // On failure the instances are destroyed while the services still point here; only then are
    // the services cleared and the exception passed on.
    instances.clear();
    PluginLibrary::setActiveServices(nullptr);
    throw;
  }
}

Circuit::~Circuit() {
  // Release runs in the instances' destructors, still with these services.
  instances.clear();
  PluginLibrary::setActiveServices(nullptr);
}

// Node 0 is the reference and gets -1, with no unknown. Any other name gets the next unknown
// "V(name)" on first use and keeps it after that.
int Circuit::nodeIndex(const std::string& name) {
  if (name == "0") return -1;
  auto [it, inserted] = nodes_.emplace(name, static_cast<int>(unknowns.size()));
  if (inserted) {
    unknowns.push_back({"V(" + name + ")", Unknown::Kind::Node, Nature::None});
    nodeOrder_.push_back(name);
  }
  return it->second;
}

void Circuit::checkAndBuild(const CircuitOptions& options) {
  std::vector<NetlistError> errors;

  // Libraries: the models named by .plugin, and QUORVEL for the default one.
  std::map<std::string, PluginLibrary*> models;
  std::map<std::string, PluginLibrary*> byPath;
  // Each library path is loaded once and then shared; a load failure is rethrown with the netlist
  // location of the .plugin line or instance that asked for it.
  auto load = [&](const std::string& path, const Location& where) -> PluginLibrary* {
    auto found = byPath.find(path);
    if (found != byPath.end()) return found->second;
    try {
      libraries_.push_back(std::make_unique<PluginLibrary>(path));
    } catch (const PluginError& error) {
      throw PluginError(NetlistError(where, error.what()).what());
    }
    return byPath[path] = libraries_.back().get();
  };
  const auto base = std::filesystem::path(netlist_.file).parent_path();
  for (const auto& [model, path] : netlist_.plugins) {
    std::filesystem::path library(path.text);
    // A relative library path is taken from the netlist file's directory.
    if (library.is_relative()) library = base / library;
    models[model] = load(library.string(), path.where);
  }
  std::vector<std::string> modelNames;
  for (const auto& [model, library] : models) modelNames.push_back(model);
  // modelNames feeds the close-name suggestions, so QUORVEL is offered even without a .plugin
  // line.
  if (models.count(kDefaultModel) == 0) modelNames.push_back(kDefaultModel);

  // Nodes in order of appearance, then the branch currents.
  for (const auto& element : netlist_.elements) {
    nodeIndex(element.node1);
    nodeIndex(element.node2);
  }
  for (const auto& instance : netlist_.instances)
    for (const auto& node : instance.nodes) nodeIndex(node.text);
  // Nodes occupy unknowns 0 to nodeCount - 1; the branch currents of V and L elements follow them,
  // in netlist order.
  const std::size_t nodeCount = unknowns.size();
  for (const auto& element : netlist_.elements) {
    if (element.type == 'V' || element.type == 'L') {
      branches_[element.name] = static_cast<int>(unknowns.size());
      unknowns.push_back({"I(" + element.name + ")", Unknown::Kind::Branch, Nature::Electrical});
    }
  }

  // Instances: model, pins, natures.
  std::vector<PluginLibrary*> instanceLibraries;
  std::vector<Nature> natures(nodeCount, Nature::None);
  std::vector<Location> natureWhere(nodeCount);
  // "connected" tracks paths to node 0; setIndex maps the reference's -1 to the extra set
  // nodeCount.
  Components connected(nodeCount + 1);  // the last set is the reference node
  auto setIndex = [&](int index) { return index < 0 ? nodeCount : static_cast<std::size_t>(index); };
  for (const auto& instance : netlist_.instances) {
    PluginLibrary* library = nullptr;
    if (models.count(instance.model) != 0) {
      library = models[instance.model];
    } else if (instance.model == kDefaultModel) {
      const std::string path = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
      library = models[kDefaultModel] = load(path, instance.where);
    } else {
      errors.emplace_back(instance.where, withCloseNames("unknown model '" + instance.model + "'", instance.model,
                                                         modelNames));
    }
    instanceLibraries.push_back(library);
    if (library == nullptr) continue;
    const auto& pins = library->description().pins;
    if (instance.nodes.size() != pins.size()) {
      std::string names;
      for (const auto& pin : pins) names += " " + pin.name;
      errors.emplace_back(instance.where, instance.name + " has " + std::to_string(instance.nodes.size()) +
                                              " nodes; model " + instance.model + " has " +
                                              std::to_string(pins.size()) + " pins:" + names);
      continue;
    }
    // Holds the last pin of each nature seen, with -2 for none because -1 is node 0. Joining each
    // pin to the previous pin of its nature joins them all: pins of natures E, R, E, R join pin 0
    // with pin 2 and pin 1 with pin 3.
    int previous[2] = {-2, -2};
    for (std::size_t k = 0; k < pins.size(); ++k) {
      const int index = nodeIndex(instance.nodes[k].text);
      const Nature nature = pins[k].nature == "ELECTRICAL" ? Nature::Electrical : Nature::Rotational;
      // Pins of one nature are joined inside the instance.
      const int kind = nature == Nature::Electrical ? 0 : 1;
      if (previous[kind] != -2) connected.join(setIndex(previous[kind]), setIndex(index));
      previous[kind] = index;
      if (index < 0) continue;
      auto& current = natures[static_cast<std::size_t>(index)];
      // A node keeps the nature and location of its first pin; a later pin of the other nature is
      // an error.
      if (current != Nature::None && current != nature) {
        errors.emplace_back(instance.nodes[k].where,
                            "node " + instance.nodes[k].text + " joins an electrical and a rotational pin");
      } else if (current == Nature::None) {
        current = nature;
        natureWhere[static_cast<std::size_t>(index)] = instance.nodes[k].where;
      }
    }
  }
  // Paths and natures through an instance with a wrong model or pin count
  // would only repeat that error.
  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  // Natures spread over the two-terminal elements; current sources do not
  // make a path to the reference.
  Components sameNature(nodeCount);
  // Names missing from nodes_ are node 0 and get -1.
  for (const auto& element : netlist_.elements) {
    const int a = nodes_.count(element.node1) ? nodes_[element.node1] : -1;
    const int b = nodes_.count(element.node2) ? nodes_[element.node2] : -1;
    // sameNature joins the two non-reference ends of every element; connected joins the ends of
    // every element but current sources, with node 0 as its extra set.
    if (a >= 0 && b >= 0) sameNature.join(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    if (element.type != 'I') connected.join(setIndex(a), setIndex(b));
  }
  // The first pin nature met in a set, in node order, becomes the set's nature; a different nature
  // in the same set is reported at that node's pin.
  std::map<std::size_t, Nature> setNature;
  for (std::size_t i = 0; i < nodeCount; ++i) {
    if (natures[i] == Nature::None) continue;
    auto [it, inserted] = setNature.emplace(sameNature.find(i), natures[i]);
    if (!inserted && it->second != natures[i])
      errors.emplace_back(natureWhere[i], "node " + nodeOrder_[i] +
                                              " is rotational and electrical at once through the elements between them");
  }
  for (std::size_t i = 0; i < nodeCount; ++i) {
    auto it = setNature.find(sameNature.find(i));
    // Sets with no instance pin default to electrical.
    unknowns[i].nature = it != setNature.end() ? it->second : Nature::Electrical;
  }
  for (const auto& element : netlist_.elements) {
    if (element.type != 'V' && element.type != 'L') continue;
    // A V or L branch current takes the nature of its node1, or of node2 when node1 is 0; with
    // both ends on 0 it stays electrical.
    const std::string& node = element.node1 != "0" ? element.node1 : element.node2;
    if (node != "0") unknowns[static_cast<std::size_t>(branches_[element.name])].nature = unknowns[static_cast<std::size_t>(nodes_[node])].nature;
  }
  for (std::size_t i = 0; i < nodeCount; ++i) {
    if (connected.find(i) != connected.find(nodeCount)) {
      Location where{netlist_.file, 0, 0};
      for (const auto& element : netlist_.elements) {
        if (element.node1 == nodeOrder_[i]) { where = element.node1Where; break; }
        if (element.node2 == nodeOrder_[i]) { where = element.node2Where; break; }
      }
      if (where.line == 0)
        for (const auto& instance : netlist_.instances)
          for (const auto& node : instance.nodes)
            if (node.text == nodeOrder_[i] && where.line == 0) where = node.where;
      errors.emplace_back(where, "node " + nodeOrder_[i] + " has no path to the reference node 0");
    }
  }

  // Linear stamps. Rows of nodes are flows leaving the node; the row of a
  // voltage source or inductor is its branch equation.
  for (std::size_t e = 0; e < netlist_.elements.size(); ++e) {
    const auto& element = netlist_.elements[e];
    const int a = nodeIndex(element.node1);
    const int b = nodeIndex(element.node2);
    // Entries in the row or column of node 0 (-1) are dropped, so node 0 is never an unknown.
    auto stamp = [](std::vector<Stamp>& list, int row, int column, double value) {
      if (row >= 0 && column >= 0) list.push_back({row, column, value});
    };
    auto twoTerminal = [&](std::vector<Stamp>& list, double value) {
      stamp(list, a, a, value);
      stamp(list, a, b, -value);
      stamp(list, b, a, -value);
      stamp(list, b, b, value);
    };
    const int element32 = static_cast<int>(e);
    switch (element.type) {
      case 'R':
        twoTerminal(conductances, 1.0 / element.value);
        break;
      case 'C':
        twoTerminal(capacitances, element.value);
        break;
      case 'L':
      case 'V': {
        // In the node rows the branch current leaves node1 and enters node2; the branch row holds
        // V(node1) - V(node2).
        const int branch = branches_[element.name];
        stamp(conductances, a, branch, 1.0);
        stamp(conductances, b, branch, -1.0);
        stamp(conductances, branch, a, 1.0);
        stamp(conductances, branch, b, -1.0);
        if (element.type == 'L') {
          // The inductor's branch row gets -L on the derivative of its current, so the row reads
          // V(node1) - V(node2) - L dI/dt.
          stamp(capacitances, branch, branch, -element.value);
        } else {
          // A voltage source's value enters its branch row with coefficient -1; a current source's
          // value enters node1's row with +1 and node2's with -1.
          sources.push_back({branch, element32, -1.0});
        }
        break;
      }
      case 'I':
        if (a >= 0) sources.push_back({a, element32, 1.0});
        if (b >= 0) sources.push_back({b, element32, -1.0});
        break;
      // Other element types get no linear stamp here.
      default:
        break;
    }
  }

  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  // Initial values start at 0. An L's IC= goes to its branch current; a C's IC= goes to V(node1)
  // as IC plus V(node2)'s initial value set so far, or to V(node2) as -IC when node1 is 0. For
  // example, a C from node 1 to node 2 with IC=3 and node 2 still at 0 gives V(1) = 3.
  initial.assign(unknowns.size(), 0.0);
  for (const auto& element : netlist_.elements) {
    if (!element.initial) continue;
    if (element.type == 'L') initial[static_cast<std::size_t>(branches_[element.name])] = *element.initial;
    if (element.type == 'C') {
      const int a = nodeIndex(element.node1);
      const int b = nodeIndex(element.node2);
      if (a >= 0) initial[static_cast<std::size_t>(a)] = *element.initial + (b >= 0 ? initial[static_cast<std::size_t>(b)] : 0.0);
      else if (b >= 0) initial[static_cast<std::size_t>(b)] = -*element.initial;
    }
  }

  // Instances: Setup with the parameter text, the internal variables as
  // new unknowns, Initialize.
  for (std::size_t i = 0; i < netlist_.instances.size(); ++i) {
    const Instance& instance = netlist_.instances[i];
    const PluginLibrary& library = *instanceLibraries[i];
    InstanceSlot slot;
    slot.description = &library.description();
    const std::string text = parameterText(instance, library.description(), instance.name, errors);
    // Once any error exists, no further plug-in is created, but each remaining parameter text is
    // still checked for its own errors.
    if (!errors.empty()) continue;
    try {
      slot.plugin = std::make_unique<PluginInstance>(library, instance.name);
      // The handle's name serves instanceName when the plug-in calls back.
      instanceNames_[slot.plugin->handle()] = instance.name;
      slot.plugin->setup(text);
    } catch (const PluginError& error) {
      errors.emplace_back(instance.where, error.what());
      continue;
    }
    const auto& pins = library.description().pins;
    // slot.global maps each plug-in variable to a global unknown: pins to their nodes (-1 for node
    // 0), and every later variable to a new internal unknown named instance#k.
    for (std::size_t k = 0; k < pins.size(); ++k) slot.global.push_back(nodeIndex(instance.nodes[k].text));
    for (int k = static_cast<int>(pins.size()); k < slot.plugin->variableCount(); ++k) {
      slot.global.push_back(static_cast<int>(unknowns.size()));
      unknowns.push_back({instance.name + "#" + std::to_string(k), Unknown::Kind::Internal, Nature::None,
                          static_cast<int>(i), k});
      initial.push_back(0.0);
    }
    instances.push_back(std::move(slot));
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  for (auto& slot : instances) {
    auto& plugin = *slot.plugin;
    for (int k = 0; k < plugin.variableCount(); ++k) {
      const int g = slot.global[static_cast<std::size_t>(k)];
      // The plug-in sees the host's initial values for its pins, and 0 for node 0, before
      // Initialize.
      plugin.x[k] = g >= 0 ? initial[static_cast<std::size_t>(g)] : 0.0;
    }
    // time is set to 0 so that values the plug-in asks for during Initialize are taken at time 0.
    time = 0.0;
    plugin.initialize();
    // Initial values of the plug-in's own variables.
    for (int k = static_cast<int>(slot.description->pins.size()); k < plugin.variableCount(); ++k)
      initial[static_cast<std::size_t>(slot.global[static_cast<std::size_t>(k)])] = plugin.x[k];
  }

  // An unknown is differential if it is the column of a capacitance-list stamp (a C or an L) or of
  // a plug-in entry flagged EntryDerivative.
  differential.assign(unknowns.size(), false);
  for (const auto& stamp : capacitances) differential[static_cast<std::size_t>(stamp.column)] = true;
  for (const auto& slot : instances) {
    const auto& plugin = *slot.plugin;
    for (int k = 0; k < plugin.entryCount(); ++k) {
      const int column = plugin.columns[k];
      const int row = plugin.rows[k];
      // Every plug-in entry must name a row and a column among its own variables before
      // slot.global can translate it.
      if (row < 0 || row >= plugin.variableCount() || column < 0 || column >= plugin.variableCount())
        throw PluginError(slot.plugin->name() + ": Jacobian entry " + std::to_string(k) + " names row " +
                          std::to_string(row) + ", column " + std::to_string(column) + " outside the variables");
      const int g = slot.global[static_cast<std::size_t>(column)];
      if ((plugin.flags[k] & quorvel::EntryDerivative) != 0 && g >= 0) differential[static_cast<std::size_t>(g)] = true;
    }
  }

  selectSignals(errors);
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  // unresolved_ counts the names that lookup could not find during Setup and Initialize; each one
  // was already reported as a message.
  if (unresolved_ > 0) throw PluginError("the plug-in asked for names the host cannot resolve");
}

// Builds the positional, comma-separated parameter text for Setup. Each netlist parameter goes to
// the position of the description's parameter with the same upper-cased name, and the text stops
// after the last position given: values for positions 0 and 2 give "a,,c", and a value only for
// position 1 gives ",b".
std::string Circuit::parameterText(const Instance& instance, const Description& description, const std::string& prefix,
                                   std::vector<NetlistError>& errors) {
  std::vector<std::string> names;
  for (const auto& parameter : description.parameters) names.push_back(parameter.name);
  std::vector<std::string> items(names.size());
  std::size_t used = 0;
  for (const auto& parameter : instance.parameters) {
    std::size_t position = names.size();
    for (std::size_t k = 0; k < names.size(); ++k)
      if (toUpper(names[k]) == parameter.name) position = k;
    if (position == names.size()) {
      errors.emplace_back(parameter.value.where,
                          withCloseNames("model " + instance.model + " has no parameter '" + parameter.name + "'",
                                         parameter.name, names));
      continue;
    }
    used = std::max(used, position + 1);
    if (parameter.isNumber) {
      items[position] = shortest(parameter.number);
      continue;
    }
    // A non-number text is passed by name: as written, or as prefix.NAME when needsAlias holds.
    // quantityByText_ maps that name to a quantity so lookup can resolve it; the quantity is a
    // table if the text names one, and a compiled expression otherwise.
    std::string text = parameter.value.text;
    if (needsAlias(text)) text = prefix + "." + names[position];
    Quantity quantity;
    quantity.label = instance.name + "." + names[position];
    if (const Table* table = expressions_.findTable(parameter.value.text)) {
      quantity.table = table;
    } else {
      quantity.expression = expressions_.compile(parameter.value.text);
    }
    quantities_.push_back(quantity);
    quantityByText_[text] = static_cast<int>(quantities_.size() - 1);
    items[position] = text;
  }
  std::string joined;
  for (std::size_t k = 0; k < used; ++k) {
    if (k > 0) joined += ',';
    joined += items[k];
  }
  return joined;
}

// Chooses the saved signals. A node is shown in rad/s when rotational, a branch current in Nm when
// rotational, and an output by its instance, 1-based index and unit.
void Circuit::selectSignals(std::vector<NetlistError>& errors) {
  auto nodeSignal = [&](const std::string& node) {
    const int index = nodes_.at(node);
    const bool rotational = unknowns[static_cast<std::size_t>(index)].nature == Nature::Rotational;
    signals.push_back({"V(" + node + ")", rotational ? "rad/s" : "V", index, -1, 0});
  };
  auto branchSignal = [&](const std::string& name) {
    const int index = branches_.at(name);
    const bool rotational = unknowns[static_cast<std::size_t>(index)].nature == Nature::Rotational;
    signals.push_back({"I(" + name + ")", rotational ? "Nm" : "A", index, -1, 0});
  };
  auto outputSignal = [&](std::size_t instance, int index) {
    const auto& output = instances[instance].description->outputs[static_cast<std::size_t>(index - 1)];
    signals.push_back({netlist_.instances[instance].name + "." + output.name, output.unit, -1,
                       static_cast<int>(instance), index});
  };

  // Without .save: every node in order of appearance, each V source's current, and those outputs
  // among I1A, I1B, I1C, MI, OMEGA and PHI that each instance has.
  if (netlist_.saves.empty()) {
    for (const auto& node : nodeOrder_) nodeSignal(node);
    for (const auto& element : netlist_.elements)
      if (element.type == 'V') branchSignal(element.name);
    for (std::size_t i = 0; i < instances.size(); ++i)
      for (const char* name : {"I1A", "I1B", "I1C", "MI", "OMEGA", "PHI"}) {
        const int index = instances[i].description->findOutput(name);
        if (index > 0) outputSignal(i, index);
      }
    return;
  }
  for (const auto& save : netlist_.saves) {
    const std::string& text = save.text;
    if (text.rfind("V(", 0) == 0) {
      // The node name is the text between "V(" and its last character.
      const std::string node = text.substr(2, text.size() - 3);
      if (nodes_.count(node) != 0) {
        nodeSignal(node);
      } else {
        errors.emplace_back(save.where, withCloseNames("unknown node '" + node + "'", node, nodeOrder_));
      }
    } else if (text.rfind("I(", 0) == 0) {
      const std::string name = text.substr(2, text.size() - 3);
      std::vector<std::string> candidates;
      for (const auto& [branch, index] : branches_) candidates.push_back(branch);
      if (branches_.count(name) != 0) {
        branchSignal(name);
      } else {
        errors.emplace_back(save.where, withCloseNames("unknown voltage source or inductor '" + name +
                                                           "' (currents are saved for V and L elements)",
                                                       name, candidates));
      }
    } else {
      const auto dot = text.find('.');
      const std::string instanceName = text.substr(0, dot);
      const std::string output = text.substr(dot + 1);
      std::size_t instance = instances.size();
      std::vector<std::string> instanceNames;
      for (std::size_t i = 0; i < netlist_.instances.size(); ++i) {
        instanceNames.push_back(netlist_.instances[i].name);
        if (netlist_.instances[i].name == instanceName) instance = i;
      }
      if (instance == instances.size()) {
        errors.emplace_back(save.where,
                            withCloseNames("unknown instance '" + instanceName + "'", instanceName, instanceNames));
        continue;
      }
      std::vector<std::string> outputNames;
      std::string exact;
      for (const auto& candidate : instances[instance].description->outputs) {
        outputNames.push_back(candidate.name);
        // Matches the output name regardless of case; exact receives the description's spelling.
        if (toUpper(candidate.name) == toUpper(output)) exact = candidate.name;
      }
      // The plug-in's FindOutput decides; the host's list only restores the case.
      const int index = exact.empty() ? 0 : instances[instance].plugin->findOutput(exact);
      if (index <= 0) {
        errors.emplace_back(save.where, withCloseNames("unknown output '" + output + "' of " + instanceName, output,
                                                       outputNames));
        continue;
      }
      outputSignal(instance, index);
    }
  }
}

// Only the first non-finite value of the run is recorded, with its source and the time; the value
// is returned unchanged either way.
double Circuit::watched(double value, const char* what, const std::string& name) {
  if (!std::isfinite(value) && firstNonFinite.empty()) {
    char text[80];
    std::snprintf(text, sizeof text, " is %s at t = %.9g s", std::isnan(value) ? "NaN" : value > 0 ? "+inf" : "-inf",
                  time);
    firstNonFinite = what + shown(name) + text;
  }
  return value;
}

double Circuit::sourceValue(int element, double t) {
  const Element& source = netlist_.elements[static_cast<std::size_t>(element)];
  return watched(source.waveform.at(t, expressions_), "the value of source ", source.name);
}

// Every message is kept with its time; only the first kEchoLimit go to stderr, and the next one
// prints a single note instead.
void Circuit::report(int level, const char* text) {
  messages.push_back({level, text, time});
  if (!echoMessages_) return;
  static constexpr std::size_t kEchoLimit = 20;
  if (messages.size() <= kEchoLimit) {
    // Any level other than notice or warning prints as error.
    const char* severity = level == quorvel::SeverityNotice    ? "notice"
                           : level == quorvel::SeverityWarning ? "warning"
                                                               : "error";
    std::fprintf(stderr, "%s: %s\n", severity, text);
  } else if (messages.size() == kEchoLimit + 1) {
    std::fprintf(stderr, "(further plug-in messages are counted in the summary)\n");
  }
}

// The reference handed to the plug-in is (1, quantity index). An unknown text counts as
// unresolved, is reported, and gets (0, 0).
bool Circuit::lookup(const char* text, double refs[2]) {
  auto found = quantityByText_.find(text);
  if (found == quantityByText_.end()) {
    ++unresolved_;
    report(quorvel::SeverityError, (std::string("host: cannot resolve '") + text + "'").c_str());
    refs[0] = refs[1] = 0.0;
    return false;
  }
  refs[0] = 1.0;
  refs[1] = static_cast<double>(found->second);
  return true;
}

const Circuit::Quantity* Circuit::quantity(double ref1, double ref2) {
  const auto index = static_cast<std::size_t>(ref2);
  // Accepts only references that lookup made: first value 1 and an index within the quantities.
  // Any other gives null here, and value and characteristic then return 0.
  if (ref1 != 1.0 || ref2 < 0.0 || index >= quantities_.size()) return nullptr;
  return &quantities_[index];
}

double Circuit::value(double ref1, double ref2) {
  const Quantity* q = quantity(ref1, ref2);
  if (q == nullptr) return 0.0;
  // A table is read at the current time, and an expression is evaluated at it.
  return watched(q->table != nullptr ? q->table->at(time) : expressions_.evaluate(q->expression, time), "", q->label);
}

double Circuit::characteristic(double ref1, double ref2, double argument) {
  const Quantity* q = quantity(ref1, ref2);
  if (q == nullptr) return 0.0;
  // For a characteristic, a table is read at the argument, and an expression is evaluated at the
  // current time with the argument.
  return watched(
      q->table != nullptr ? q->table->at(argument) : expressions_.evaluate(q->expression, time, argument), "", q->label);
}

const char* Circuit::instanceName(quorvel::GlobalHandle instance) {
  auto found = instanceNames_.find(instance);
  // A handle that this circuit did not create gives an empty name.
  return found != instanceNames_.end() ? found->second.c_str() : "";
}

}  // namespace qsim
