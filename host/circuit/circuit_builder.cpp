// A circuit built from a netlist, phase by phase: the plug-in libraries,
// the nodes, the instances' models, pins and natures, the natures and paths
// to the reference over the elements, the elements' devices, the
// instances' devices with their parameter texts, the host's quantities
// that read the circuit, the devices' initial values and the signals. A
// phase that finds errors ends the build with all of them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "circuit/circuit.h"
#include "kinds/element_kind.h"
#include "netlist/disjoint_sets.h"
#include "reader/device_lines.h"

namespace qsim {

namespace {

constexpr const char* kDefaultModel = "QUORVEL";

std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A text that the plug-in's own number reader would take for a number, or
// that would be cut at a comma, travels under a name of the host's instead.
bool needsAlias(const std::string& text) {
  if (text.find(',') != std::string::npos) return true;
  return text.find_first_not_of("0123456789 .+-EPNUMKepnumk") == std::string::npos;
}

// An element whose value reads the circuit is a behavioural source,
// whatever its kind. Throws NetlistError for a missing model.
std::unique_ptr<Device> makeElementDevice(const Netlist& netlist, const Element& element, Expressions& expressions,
                                          CircuitResolver& resolver, NonFiniteWatch& watch) {
  const ElementKind& kind = *element.kind;
  const BuildContext context{kind.modelType != nullptr ? &deviceModel(netlist, element) : nullptr, expressions,
                             resolver, &watch};
  if (!element.waveform.circuitExpression.text.empty()) return makeBehavioralSource(element, context);
  return kind.make(element, context);
}

}  // namespace

class CircuitBuilder {
 public:
  CircuitBuilder(Circuit& circuit, const CircuitOptions& options)
      : c_(circuit), s_(circuit.structure), netlist_(circuit.netlist_), options_(options) {}

  void build() {
    loadLibraries();
    numberNodes();
    checkInstances();
    // Paths and natures through an instance with a wrong model or pin count
    // would only repeat that error.
    throwErrors();
    spreadNatures();
    checkPaths();
    throwErrors();
    makeElementDevices();
    throwErrors();
    setUpInstances();
    throwErrors();
    c_.position = {0.0, s_.initial.data()};
    c_.services.compileCircuitQuantities(c_, errors_);
    throwErrors();
    initializeDevices();
    throwErrors();
    groupInstanceUnknowns();
    c_.selectSignals(errors_);
    throwErrors();
    if (c_.services.unresolved() > 0) throw PluginError("the plug-in asked for names the host cannot resolve");
  }

 private:
  void throwErrors() {
    if (!errors_.empty()) throw NetlistErrors(std::move(errors_));
  }
  PluginLibrary* load(const std::string& path, const Location& where);
  void loadLibraries();
  void numberNodes();
  void checkInstances();
  void spreadNatures();
  void checkPaths();
  void makeElementDevices();
  void setUpInstances();
  // The numbers an instance's text passes, each with the parameter it came from.
  using PassedNumbers = std::vector<std::pair<const InstanceParameter*, double>>;
  std::string parameterText(const Instance& instance, const Description& description, PassedNumbers* numbers);
  void warnMovedNumbers(const Instance& instance, PluginDevice& device, const PassedNumbers& numbers);
  void initializeDevices();
  void groupInstanceUnknowns();
  // The set of a node index; the last set is the reference node.
  std::size_t setIndex(int index) const { return index < 0 ? nodeCount_ : static_cast<std::size_t>(index); }

  Circuit& c_;
  Structure& s_;
  const Netlist& netlist_;
  const CircuitOptions& options_;
  std::vector<NetlistError> errors_;
  std::map<std::string, PluginLibrary*> models_;
  std::map<std::string, PluginLibrary*> byPath_;
  std::vector<std::string> modelNames_;
  std::vector<PluginLibrary*> instanceLibraries_;
  std::size_t nodeCount_ = 0;
  std::vector<Nature> natures_;
  std::vector<Location> natureWhere_;
  DisjointSets connected_{0};
};

PluginLibrary* CircuitBuilder::load(const std::string& path, const Location& where) {
  auto found = byPath_.find(path);
  if (found != byPath_.end()) return found->second;
  try {
    c_.libraries_.push_back(std::make_unique<PluginLibrary>(path));
  } catch (const PluginError& error) {
    throw PluginError(NetlistError(where, error.what()).what());
  }
  return byPath_[path] = c_.libraries_.back().get();
}

// The models named by .plugin; QUORVEL, the default one, is loaded when an
// instance uses it.
void CircuitBuilder::loadLibraries() {
  const auto base = std::filesystem::path(netlist_.file).parent_path();
  for (const auto& [model, path] : netlist_.plugins) {
    std::filesystem::path library(path.text);
    if (library.is_relative()) library = base / library;
    models_[model] = load(library.string(), path.where);
  }
  for (const auto& [model, library] : models_) modelNames_.push_back(model);
  if (models_.count(kDefaultModel) == 0) modelNames_.push_back(kDefaultModel);
}

// Nodes in order of appearance: the elements' terminals, the nodes they
// read, the instances' pins.
void CircuitBuilder::numberNodes() {
  for (const auto& element : netlist_.elements)
    forEachBranch(element, [&](const std::string& a, const std::string& b, Role, const Location&, const Location&) {
      s_.node(a);
      s_.node(b);
    });
  for (const auto& element : netlist_.elements)
    if (element.kind->controlNodes > 0)
      for (const auto& control : element.controls) s_.node(control.text);
  for (const auto& instance : netlist_.instances)
    for (const auto& node : instance.nodes) s_.node(node.text);
  nodeCount_ = s_.unknowns.size();
  natures_.assign(nodeCount_, Nature::None);
  natureWhere_.assign(nodeCount_, Location{});
  connected_ = DisjointSets(nodeCount_ + 1);
}

// Each instance's model, its pin count, and the natures its pins give
// their nodes.
void CircuitBuilder::checkInstances() {
  for (const auto& instance : netlist_.instances) {
    PluginLibrary* library = nullptr;
    if (models_.count(instance.model) != 0) {
      library = models_[instance.model];
    } else if (instance.model == kDefaultModel) {
      const std::string path = options_.pluginPath.empty() ? defaultPluginPath() : options_.pluginPath;
      library = models_[kDefaultModel] = load(path, instance.where);
    } else {
      errors_.emplace_back(instance.where,
                           withCloseNames("unknown model '" + instance.model + "'", instance.model, modelNames_));
    }
    instanceLibraries_.push_back(library);
    if (library == nullptr) continue;
    const auto pins = library->description().pins();
    if (instance.nodes.size() != pins.size()) {
      std::string names;
      for (const auto& pin : pins) names += " " + pin.name;
      errors_.emplace_back(instance.where, instance.name + " has " + std::to_string(instance.nodes.size()) +
                                               " nodes; model " + instance.model + " has " +
                                               std::to_string(pins.size()) + " pins:" + names);
      continue;
    }
    int previous[2] = {-2, -2};
    for (std::size_t k = 0; k < pins.size(); ++k) {
      const int index = s_.node(instance.nodes[k].text);
      const Nature nature = pins[k].nature == "ELECTRICAL" ? Nature::Electrical : Nature::Rotational;
      // Pins of one nature are joined inside the instance.
      const int kind = nature == Nature::Electrical ? 0 : 1;
      if (previous[kind] != -2) connected_.join(setIndex(previous[kind]), setIndex(index));
      previous[kind] = index;
      if (index < 0) continue;
      auto& current = natures_[static_cast<std::size_t>(index)];
      if (current != Nature::None && current != nature) {
        errors_.emplace_back(instance.nodes[k].where,
                             "node " + instance.nodes[k].text + " joins an electrical and a rotational pin");
      } else if (current == Nature::None) {
        current = nature;
        natureWhere_[static_cast<std::size_t>(index)] = instance.nodes[k].where;
      }
    }
  }
}

// Natures spread over the two-terminal elements; current sources do not
// make a path to the reference.
void CircuitBuilder::spreadNatures() {
  DisjointSets sameNature(nodeCount_);
  for (const auto& element : netlist_.elements)
    forEachBranch(element, [&](const std::string& node1, const std::string& node2, Role role, const Location&,
                               const Location&) {
      const int a = s_.node(node1);
      const int b = s_.node(node2);
      if (a >= 0 && b >= 0) sameNature.join(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
      if (role != Role::SetsCurrent) connected_.join(setIndex(a), setIndex(b));
    });
  std::map<std::size_t, Nature> setNature;
  for (std::size_t i = 0; i < nodeCount_; ++i) {
    if (natures_[i] == Nature::None) continue;
    auto [it, inserted] = setNature.emplace(sameNature.find(i), natures_[i]);
    if (!inserted && it->second != natures_[i])
      errors_.emplace_back(natureWhere_[i], "node " + s_.nodeOrder[i] +
                                                " is rotational and electrical at once through the elements between them");
  }
  for (std::size_t i = 0; i < nodeCount_; ++i) {
    auto it = setNature.find(sameNature.find(i));
    s_.unknowns[i].nature = it != setNature.end() ? it->second : Nature::Electrical;
  }
}

// Every node needs a path to the reference; the error stands where the
// node is first named.
void CircuitBuilder::checkPaths() {
  for (std::size_t i = 0; i < nodeCount_; ++i) {
    if (connected_.find(i) == connected_.find(nodeCount_)) continue;
    Location where{netlist_.file, 0, 0};
    for (const auto& element : netlist_.elements)
      forEachBranch(element, [&](const std::string& a, const std::string& b, Role, const Location& aWhere,
                                 const Location& bWhere) {
        if (where.line != 0) return;
        if (a == s_.nodeOrder[i]) where = aWhere;
        else if (b == s_.nodeOrder[i]) where = bWhere;
      });
    for (const auto& element : netlist_.elements)
      for (const auto& control : element.controls)
        if (element.kind->controlNodes > 0 && control.text == s_.nodeOrder[i] && where.line == 0)
          where = control.where;
    if (where.line == 0)
      for (const auto& instance : netlist_.instances)
        for (const auto& node : instance.nodes)
          if (node.text == s_.nodeOrder[i] && where.line == 0) where = node.where;
    errors_.emplace_back(where, "node " + s_.nodeOrder[i] + " has no path to the reference node 0");
  }
}

void CircuitBuilder::makeElementDevices() {
  for (const auto& element : netlist_.elements) {
    try {
      c_.devices.push_back(makeElementDevice(netlist_, element, c_.expressions_, c_, c_.services.nonFinite));
      c_.devices.back()->declare(s_);
    } catch (const NetlistError& error) {
      errors_.push_back(error);
    }
  }
  for (const auto& element : netlist_.elements) {
    if (!element.kind->controlDevice || s_.branch(element.controls[0].text) >= 0) continue;
    errors_.emplace_back(element.controls[0].where,
                         withCloseNames("no current of '" + element.controls[0].text + "' to control " + element.name +
                                            " (V, L, E and H elements have one)",
                                        element.controls[0].text, s_.branchNames()));
  }
}

// Setup with the parameter text, the internal variables as new unknowns.
void CircuitBuilder::setUpInstances() {
  for (std::size_t i = 0; i < netlist_.instances.size(); ++i) {
    const Instance& instance = netlist_.instances[i];
    const PluginLibrary& library = *instanceLibraries_[i];
    PassedNumbers numbers;
    const std::string text = parameterText(instance, library.description(), &numbers);
    if (!errors_.empty()) continue;
    std::unique_ptr<PluginDevice> device;
    try {
      device = std::make_unique<PluginDevice>(library, instance, text);
    } catch (const PluginError& error) {
      errors_.emplace_back(instance.where, error.what());
      continue;
    }
    c_.services.nameInstance(device->plugin().handle(), instance.name);
    warnMovedNumbers(instance, *device, numbers);
    device->declare(s_);
    c_.instances.push_back(device.get());
    c_.devices.push_back(std::move(device));
  }
}

// A number the plug-in did not take as written (it holds every value within
// its bounds, 1e-16 for J and the inductances): after Setup an instance
// reports the value it uses as the output of the parameter's name, where it
// has one. The text carried the number's shortest form, which reads back
// exactly; the tolerance only allows for a plug-in's own number reader.
void CircuitBuilder::warnMovedNumbers(const Instance& instance, PluginDevice& device, const PassedNumbers& numbers) {
  const auto& description = device.description();
  for (const auto& [parameter, written] : numbers) {
    std::string name;
    for (const auto& entry : description.parameters())
      if (entry.key == parameter->name) name = entry.name;
    const int index = description.outputIndex(name);
    if (index <= 0) continue;
    const double used = device.plugin().getOutput(index);
    if (used == written || std::fabs(used - written) <= 1e-12 * std::fabs(written)) continue;
    char text[300];
    std::snprintf(text, sizeof text, "%s uses %s = %.9g, not the %.9g written: the plug-in holds it within its bounds",
                  instance.name.c_str(), name.c_str(), used, written);
    c_.warnings.push_back(warningText(parameter->value.where, text));
  }
}

// The comma-separated text in the order of the plug-in's parameters: a
// number as its shortest text, anything else as a name the plug-in asks
// the host to evaluate. An expression of constants is worked out here and
// passed as its number, as SPICE expands braces when it reads the line:
// the plug-in would otherwise ask for it at every Evaluate.
std::string CircuitBuilder::parameterText(const Instance& instance, const Description& description,
                                          PassedNumbers* numbers) {
  const auto parameters = description.parameters();
  std::vector<std::string> names;
  for (const auto& parameter : parameters) names.push_back(parameter.name);
  std::vector<std::string> items(names.size());
  std::size_t used = 0;
  for (const auto& parameter : instance.parameters) {
    std::size_t position = names.size();
    for (std::size_t k = 0; k < names.size(); ++k)
      if (parameters[k].key == parameter.name) position = k;
    if (position == names.size()) {
      errors_.emplace_back(parameter.value.where,
                           withCloseNames("model " + instance.model + " has no parameter '" + parameter.name + "'",
                                          parameter.name, names));
      continue;
    }
    used = std::max(used, position + 1);
    Expressions& expressions = c_.expressions_;
    const bool readsTheCircuit = !parameter.isNumber && readsCircuit(parameter.value.text, expressions);
    const Table* table =
        parameter.isNumber || readsTheCircuit ? nullptr : expressions.findTable(parameter.value.text);
    std::optional<double> number;
    if (parameter.isNumber) {
      number = parameter.number;
    } else if (!readsTheCircuit && table == nullptr) {
      const Expressions::Probe probe = expressions.probe(parameter.value.text);
      if (!probe.dynamic && std::isfinite(probe.value)) number = probe.value;
    }
    if (number) {
      items[position] = shortest(*number);
      numbers->emplace_back(&parameter, *number);
      continue;
    }
    std::string text = parameter.value.text;
    if (needsAlias(text)) text = instance.name + "." + names[position];
    HostQuantity quantity;
    quantity.label = instance.name + "." + names[position];
    if (readsTheCircuit) {
      quantity.circuitText = parameter.value;
    } else if (table != nullptr) {
      quantity.table = table;
    } else {
      quantity.expression = expressions.compile(parameter.value.text);
    }
    c_.services.addQuantity(text, std::move(quantity));
    items[position] = text;
  }
  std::string joined;
  for (std::size_t k = 0; k < used; ++k) {
    if (k > 0) joined += ',';
    joined += items[k];
  }
  return joined;
}

// A machine's stator quantities are the components of space vectors (d,
// q and zero; alpha, beta and zero): a d-axis current held at zero or a
// zero-sequence voltage is known to reltol of the vector's magnitude, not
// of its own, which may be any small number. The internal unknowns that
// a plug-in's outputs show, in volts, amperes or volt-seconds, are grouped
// by instance and unit for Newton's update test. Mechanical unknowns stay
// on their own: stick and limit events are decided on them.
void CircuitBuilder::groupInstanceUnknowns() {
  for (PluginDevice* device : c_.instances) {
    const auto outputs = device->description().outputs();
    const auto quiet = c_.services.quiet(device->name());
    const int pins = static_cast<int>(device->description().pins().size());
    std::map<std::string, int> groups;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const std::string unit = outputs[k].unit();
      if (unit != "V" && unit != "A" && unit != "Vs") continue;
      const VariableTerms& terms = device->outputAsVariables(static_cast<int>(k) + 1, *quiet);
      if (terms.size() != 1 || terms[0].second != 1.0 || terms[0].first < pins) continue;
      const int unknown = device->unknown(terms[0].first);
      if (unknown < 0) continue;
      const auto [group, added] = groups.try_emplace(unit, s_.scaleGroups);
      if (added) ++s_.scaleGroups;
      s_.scaleGroup[static_cast<std::size_t>(unknown)] = group->second;
    }
  }
}

void CircuitBuilder::initializeDevices() {
  for (auto& device : c_.devices) {
    try {
      device->initialize(s_);
    } catch (const NetlistError& error) {
      errors_.push_back(error);
    }
    c_.position.iterate = s_.initial.data();  // the plug-in's initial values may have grown the vector
  }
}

Circuit::Circuit(const Netlist& netlist, Expressions& expressions, const CircuitOptions& options)
    : services(expressions, position, options.echoMessages), netlist_(netlist), expressions_(expressions) {
  PluginLibrary::setActiveServices(&services);
  try {
    CircuitBuilder(*this, options).build();
  } catch (...) {
    release();
    throw;
  }
}

}  // namespace qsim
