#include "circuit/circuit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>

#include "reader/device_lines.h"
#include "devices/devices.h"
#include "devices/instance_quantities.h"

namespace qsim {

namespace {

constexpr const char* kDefaultModel = "QUORVEL";

// Disjoint sets over node indices, for natures and for paths to ground.
struct DisjointSets {
  explicit DisjointSets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
  std::vector<std::size_t> parent;
};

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
  PluginLibrary::setActiveServices(this);
  try {
    checkAndBuild(options);
  } catch (...) {
    instances.clear();
    devices.clear();
    PluginLibrary::setActiveServices(nullptr);
    throw;
  }
}

Circuit::~Circuit() {
  // Release runs in the instances' destructors, still with these services.
  instances.clear();
  devices.clear();
  PluginLibrary::setActiveServices(nullptr);
}

namespace {

// Throws NetlistError for a missing model.
std::unique_ptr<Device> makeElementDevice(const Netlist& netlist, const Element& element, Expressions& expressions,
                                          CircuitResolver& resolver, NonFiniteWatch& watch) {
  if (!element.waveform.circuitExpression.text.empty())
    return makeBehavioralSource(element, element.type == 'I' || element.givesCurrent, expressions, resolver);
  switch (element.type) {
    case 'R': return makeResistor(element);
    case 'C': return makeCapacitor(element);
    case 'L': return makeInductor(element);
    case 'V': return makeVoltageSource(element, expressions, &watch);
    case 'I': return makeCurrentSource(element, expressions, &watch);
    case 'E': return makeVcvs(element);
    case 'G': return makeVccs(element);
    case 'F': return makeCccs(element);
    case 'H': return makeCcvs(element);
    case 'S': return makeVoltageSwitch(element, deviceModel(netlist, element));
    case 'D': {
      const Model& model = deviceModel(netlist, element);
      const bool piecewise = model.parameters.count("RON") + model.parameters.count("ROFF") +
                                 model.parameters.count("VFWD") > 0;
      return piecewise ? makeIdealDiode(element, model) : makeJunctionDiode(element, model);
    }
    default: return nullptr;
  }
}

// Elements whose two nodes are joined by a voltage or a conductance, which
// makes a path to the reference; a current source's nodes are not.
bool makesPath(const Element& element) { return !element.setsCurrent(); }

// Elements that read the voltage between two further nodes.
bool hasControlNodes(const Element& element) { return std::string("EGS").find(element.type) != std::string::npos; }

}  // namespace

void Circuit::checkAndBuild(const CircuitOptions& options) {
  std::vector<NetlistError> errors;
  Structure& s = structure;

  // Libraries: the models named by .plugin, and QUORVEL for the default one.
  std::map<std::string, PluginLibrary*> models;
  std::map<std::string, PluginLibrary*> byPath;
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
    if (library.is_relative()) library = base / library;
    models[model] = load(library.string(), path.where);
  }
  std::vector<std::string> modelNames;
  for (const auto& [model, library] : models) modelNames.push_back(model);
  if (models.count(kDefaultModel) == 0) modelNames.push_back(kDefaultModel);

  // Nodes in order of appearance.
  for (const auto& element : netlist_.elements) {
    s.node(element.node1);
    s.node(element.node2);
  }
  for (const auto& element : netlist_.elements)
    if (hasControlNodes(element))
      for (const auto& control : element.controls) s.node(control.text);
  for (const auto& instance : netlist_.instances)
    for (const auto& node : instance.nodes) s.node(node.text);
  const std::size_t nodeCount = s.unknowns.size();

  // Instances: model, pins, natures.
  std::vector<PluginLibrary*> instanceLibraries;
  std::vector<Nature> natures(nodeCount, Nature::None);
  std::vector<Location> natureWhere(nodeCount);
  DisjointSets connected(nodeCount + 1);  // the last set is the reference node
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
    const auto pins = library->description().pins();
    if (instance.nodes.size() != pins.size()) {
      std::string names;
      for (const auto& pin : pins) names += " " + pin.name;
      errors.emplace_back(instance.where, instance.name + " has " + std::to_string(instance.nodes.size()) +
                                              " nodes; model " + instance.model + " has " +
                                              std::to_string(pins.size()) + " pins:" + names);
      continue;
    }
    int previous[2] = {-2, -2};
    for (std::size_t k = 0; k < pins.size(); ++k) {
      const int index = s.node(instance.nodes[k].text);
      const Nature nature = pins[k].nature == "ELECTRICAL" ? Nature::Electrical : Nature::Rotational;
      // Pins of one nature are joined inside the instance.
      const int kind = nature == Nature::Electrical ? 0 : 1;
      if (previous[kind] != -2) connected.join(setIndex(previous[kind]), setIndex(index));
      previous[kind] = index;
      if (index < 0) continue;
      auto& current = natures[static_cast<std::size_t>(index)];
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
  DisjointSets sameNature(nodeCount);
  for (const auto& element : netlist_.elements) {
    const int a = s.node(element.node1);
    const int b = s.node(element.node2);
    if (a >= 0 && b >= 0) sameNature.join(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    if (makesPath(element)) connected.join(setIndex(a), setIndex(b));
  }
  std::map<std::size_t, Nature> setNature;
  for (std::size_t i = 0; i < nodeCount; ++i) {
    if (natures[i] == Nature::None) continue;
    auto [it, inserted] = setNature.emplace(sameNature.find(i), natures[i]);
    if (!inserted && it->second != natures[i])
      errors.emplace_back(natureWhere[i], "node " + s.nodeOrder[i] +
                                              " is rotational and electrical at once through the elements between them");
  }
  for (std::size_t i = 0; i < nodeCount; ++i) {
    auto it = setNature.find(sameNature.find(i));
    s.unknowns[i].nature = it != setNature.end() ? it->second : Nature::Electrical;
  }
  for (std::size_t i = 0; i < nodeCount; ++i) {
    if (connected.find(i) != connected.find(nodeCount)) {
      Location where{netlist_.file, 0, 0};
      for (const auto& element : netlist_.elements) {
        if (element.node1 == s.nodeOrder[i]) { where = element.node1Where; break; }
        if (element.node2 == s.nodeOrder[i]) { where = element.node2Where; break; }
      }
      for (const auto& element : netlist_.elements)
        for (const auto& control : element.controls)
          if (hasControlNodes(element) && control.text == s.nodeOrder[i] && where.line == 0) where = control.where;
      if (where.line == 0)
        for (const auto& instance : netlist_.instances)
          for (const auto& node : instance.nodes)
            if (node.text == s.nodeOrder[i] && where.line == 0) where = node.where;
      errors.emplace_back(where, "node " + s.nodeOrder[i] + " has no path to the reference node 0");
    }
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  // The elements' devices, then the instances': Setup with the parameter
  // text, the internal variables as new unknowns.
  for (const auto& element : netlist_.elements) {
    try {
      devices.push_back(makeElementDevice(netlist_, element, expressions_, *this, nonFinite));
      devices.back()->declare(s);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  }
  for (const auto& element : netlist_.elements) {
    if ((element.type != 'F' && element.type != 'H') || s.branch(element.controls[0].text) >= 0) continue;
    errors.emplace_back(element.controls[0].where,
                        withCloseNames("no current of '" + element.controls[0].text + "' to control " + element.name +
                                           " (V, L, E and H elements have one)",
                                       element.controls[0].text, s.branchNames()));
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  for (std::size_t i = 0; i < netlist_.instances.size(); ++i) {
    const Instance& instance = netlist_.instances[i];
    const PluginLibrary& library = *instanceLibraries[i];
    const std::string text = parameterText(instance, library.description(), instance.name, errors);
    if (!errors.empty()) continue;
    std::unique_ptr<PluginDevice> device;
    try {
      device = std::make_unique<PluginDevice>(library, instance, text);
    } catch (const PluginError& error) {
      errors.emplace_back(instance.where, error.what());
      continue;
    }
    instanceNames_[device->plugin().handle()] = instance.name;
    device->declare(s);
    instances.push_back(device.get());
    devices.push_back(std::move(device));
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  time = 0.0;
  iterate = s.initial.data();
  for (auto& quantity : quantities_) {
    if (quantity.circuitText.text.empty()) continue;
    try {
      quantity.circuit = std::make_shared<CircuitExpression>(quantity.circuitText.text, expressions_, *this);
    } catch (const ExpressionError& error) {
      errors.emplace_back(quantity.circuitText.where, std::string("in the expression: ") + error.what());
    }
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  for (auto& device : devices) {
    try {
      device->initialize(s);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
    iterate = s.initial.data();  // the plug-in's initial values may have grown the vector
  }
  if (!errors.empty()) throw NetlistErrors(std::move(errors));

  selectSignals(errors);
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  if (unresolved_ > 0) throw PluginError("the plug-in asked for names the host cannot resolve");
}

std::string Circuit::parameterText(const Instance& instance, const Description& description, const std::string& prefix,
                                   std::vector<NetlistError>& errors) {
  std::vector<std::string> names;
  for (const auto& parameter : description.parameters()) names.push_back(parameter.name);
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
    std::string text = parameter.value.text;
    if (needsAlias(text)) text = prefix + "." + names[position];
    Quantity quantity;
    quantity.label = instance.name + "." + names[position];
    if (readsCircuit(parameter.value.text, expressions_)) {
      quantity.circuitText = parameter.value;
    } else if (const Table* table = expressions_.findTable(parameter.value.text)) {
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

void Circuit::addNodeSignal(const std::string& node) {
  const int index = structure.nodes.at(node);
  const bool rotational = unknowns[static_cast<std::size_t>(index)].nature == Nature::Rotational;
  signals.push_back({"V(" + node + ")", rotational ? "rad/s" : "V", index, -1, 0});
}

void Circuit::addBranchSignal(const std::string& name) {
  const int index = structure.branch(name);
  const bool rotational = unknowns[static_cast<std::size_t>(index)].nature == Nature::Rotational;
  signals.push_back({"I(" + name + ")", rotational ? "Nm" : "A", index, -1, 0});
}

void Circuit::addOutputSignal(std::size_t instance, int index) {
  const auto& output = instances[instance]->description().outputs()[static_cast<std::size_t>(index - 1)];
  signals.push_back({netlist_.instances[instance].name + "." + output.name, output.unit(), -1,
                     static_cast<int>(instance), index});
}

void Circuit::selectSignals(std::vector<NetlistError>& errors) {
  if (netlist_.saves.empty()) {
    for (const auto& node : structure.nodeOrder) addNodeSignal(node);
    for (const auto& element : netlist_.elements)
      if (element.type == 'V') addBranchSignal(element.name);
    for (std::size_t i = 0; i < instances.size(); ++i)
      for (const char* name : {"I1A", "I1B", "I1C", "MI", "OMEGA", "PHI"}) {
        const int index = instances[i]->description().outputIndex(name);
        if (index > 0) addOutputSignal(i, index);
      }
    return;
  }
  for (const auto& save : netlist_.saves) addSignal(save, errors);
}

void Circuit::addSignal(const Token& save, std::vector<NetlistError>& errors) {
  const std::string& text = save.text;
  if (text.rfind("V(", 0) == 0) {
    const std::string node = text.substr(2, text.size() - 3);
    if (structure.nodes.count(node) != 0) {
      addNodeSignal(node);
    } else {
      errors.emplace_back(save.where, withCloseNames("unknown node '" + node + "'", node, structure.nodeOrder));
    }
  } else if (text.rfind("I(", 0) == 0) {
    const std::string name = text.substr(2, text.size() - 3);
    const std::vector<std::string> candidates = structure.branchNames();
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const auto& d) { return d->name() == name && d->hasCurrent(); });
    if (structure.branch(name) >= 0) {
      addBranchSignal(name);
    } else if (device != devices.end()) {
      signals.push_back({"I(" + name + ")", "A", -1, -1, 0, device->get()});
    } else {
      errors.emplace_back(save.where, withCloseNames("unknown voltage source or inductor '" + name +
                                                         "' (currents are saved for V, L, E, H, B, R, S and D elements)",
                                                     name, candidates));
    }
  } else {
    const auto dot = text.rfind('.');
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
      return;
    }
    std::vector<std::string> outputNames;
    std::string exact;
    for (const auto& candidate : instances[instance]->description().outputs()) {
      outputNames.push_back(candidate.name);
      if (toUpper(candidate.name) == toUpper(output)) exact = candidate.name;
    }
    // The plug-in's FindOutput decides; the host's list only restores the case.
    const int index = exact.empty() ? 0 : instances[instance]->plugin().findOutput(exact);
    if (index <= 0) {
      errors.emplace_back(save.where, withCloseNames("unknown output '" + output + "' of " + instanceName, output,
                                                     outputNames));
      return;
    }
    addOutputSignal(instance, index);
  }
}

void Circuit::report(int level, const char* text) {
  messages.push_back({level, text, time});
  if (!echoMessages_) return;
  static constexpr std::size_t kEchoLimit = 20;
  if (messages.size() <= kEchoLimit) {
    const char* severity = level == quorvel::SeverityNotice    ? "notice"
                           : level == quorvel::SeverityWarning ? "warning"
                                                               : "error";
    std::fprintf(stderr, "%s: %s\n", severity, text);
  } else if (messages.size() == kEchoLimit + 1) {
    std::fprintf(stderr, "(further plug-in messages are counted in the summary)\n");
  }
}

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
  if (ref1 != 1.0 || ref2 < 0.0 || index >= quantities_.size()) return nullptr;
  return &quantities_[index];
}

double Circuit::answer(const Quantity& q, bool characteristic, double argument) {
  // A circuit expression is compiled before any instance is initialised;
  // only a throwaway instance measured while one is compiled asks earlier.
  if (!q.circuitText.text.empty()) return q.circuit ? q.circuit->value(time, iterate) : 0.0;
  if (q.table != nullptr) return q.table->at(characteristic ? argument : time);
  return expressions_.evaluate(q.expression, time, characteristic ? argument : 0.0);
}

double Circuit::value(double ref1, double ref2) {
  const Quantity* q = quantity(ref1, ref2);
  return q == nullptr ? 0.0 : nonFinite(answer(*q, false, 0.0), time, "", q->label);
}

double Circuit::characteristic(double ref1, double ref2, double argument) {
  const Quantity* q = quantity(ref1, ref2);
  return q == nullptr ? 0.0 : nonFinite(answer(*q, true, argument), time, "", q->label);
}

// What a throwaway instance of a plug-in hears: the answers its real
// instance gets, under that instance's name, with no report passed on and
// nothing counted or watched.
class Circuit::QuietServices final : public HostServices {
 public:
  QuietServices(Circuit& circuit, const std::string& instance) : circuit_(circuit), instance_(instance) {}
  void report(int, const char*) override {}
  bool lookup(const char* text, double refs[2]) override {
    const auto found = circuit_.quantityByText_.find(text);
    const bool known = found != circuit_.quantityByText_.end();
    refs[0] = known ? 1.0 : 0.0;
    refs[1] = known ? static_cast<double>(found->second) : 0.0;
    return known;
  }
  double value(double ref1, double ref2) override {
    const Quantity* q = circuit_.quantity(ref1, ref2);
    return q == nullptr ? 0.0 : circuit_.answer(*q, false, 0.0);
  }
  double characteristic(double ref1, double ref2, double argument) override {
    const Quantity* q = circuit_.quantity(ref1, ref2);
    return q == nullptr ? 0.0 : circuit_.answer(*q, true, argument);
  }
  const char* instanceName(quorvel::GlobalHandle) override { return instance_.c_str(); }

 private:
  Circuit& circuit_;
  const std::string& instance_;
};

CircuitInput Circuit::voltage(const std::string& node) {
  if (node == "0") return {};
  auto found = structure.nodes.find(node);
  if (found == structure.nodes.end())
    throw ExpressionError(withCloseNames("unknown node '" + node + "'", node, structure.nodeOrder), -1);
  return {{{found->second, 1.0}}, nullptr, ""};
}

// A branch current is an unknown; the current of a resistor or of a
// linear controlled current source a combination of unknowns; that of a
// behavioural current source its expression.
CircuitInput Circuit::current(const std::string& device) {
  const int branch = structure.branch(device);
  if (branch >= 0) return {{{branch, 1.0}}, nullptr, ""};
  for (const auto& element : netlist_.elements) {
    if (element.name != device) continue;
    const int a = structure.node(element.node1), b = structure.node(element.node2);
    CircuitInput input;
    auto term = [&](int unknown, double coefficient) {
      if (unknown >= 0) input.terms.emplace_back(unknown, coefficient);
    };
    if (element.type == 'R') {
      term(a, 1.0 / element.value);
      term(b, -1.0 / element.value);
      return input;
    }
    if (element.type == 'G') {
      term(structure.node(element.controls[0].text), element.gain);
      term(structure.node(element.controls[1].text), -element.gain);
      return input;
    }
    if (element.type == 'F' && structure.branch(element.controls[0].text) >= 0) {
      term(structure.branch(element.controls[0].text), element.gain);
      return input;
    }
    if (!element.waveform.circuitExpression.text.empty()) {
      input.inlined = element.waveform.circuitExpression.text;
      return input;
    }
    break;
  }
  std::vector<std::string> names = structure.branchNames();
  throw ExpressionError(withCloseNames("no current of '" + device + "' to read (V, L, R, B, E, F, G and H elements have one)",
                                       device, names),
                        -1);
}

CircuitInput Circuit::instanceQuantity(const std::string& instance, const std::string& output) {
  std::vector<std::string> instanceNames;
  for (PluginDevice* device : instances) {
    instanceNames.push_back(device->name());
    if (device->name() != instance) continue;
    const auto outputs = device->description().outputs();
    std::vector<std::string> outputNames;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      outputNames.push_back(outputs[k].name);
      if (toUpper(outputs[k].name) != toUpper(output)) continue;
      CircuitInput input;
      QuietServices quiet(*this, device->name());
      const VariableTerms& variables = device->outputAsVariables(static_cast<int>(k) + 1, quiet);
      for (const auto& [variable, coefficient] : variables)
        if (device->unknown(variable) >= 0) input.terms.emplace_back(device->unknown(variable), coefficient);
      if (variables.empty()) input.kept = device->keepOutput(static_cast<int>(k) + 1);
      return input;
    }
    throw ExpressionError(withCloseNames("unknown output '" + output + "' of " + instance, output, outputNames), -1);
  }
  throw ExpressionError(withCloseNames("unknown instance '" + instance + "'", instance, instanceNames), -1);
}

const char* Circuit::instanceName(quorvel::GlobalHandle instance) {
  auto found = instanceNames_.find(instance);
  return found != instanceNames_.end() ? found->second.c_str() : "";
}

}  // namespace qsim
