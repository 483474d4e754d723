#include "reader/device_lines.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kinds/element_kind.h"

namespace qsim {

namespace {

constexpr double kLeftOut = std::numeric_limits<double>::quiet_NaN();

struct ModelType {
  const char* type;
  std::vector<std::string> parameters;
};

// Switch: ngspice's voltage-controlled switch. Diode: the exponential
// junction (IS N RS) or, with any of RON ROFF VFWD, the piecewise-linear
// diode.
const ModelType kModelTypes[] = {
    {"SW", {"RON", "ROFF", "VT", "VH"}},
    {"D", {"IS", "N", "RS", "RON", "ROFF", "VFWD"}},
};

Location after(const Token& token) {
  Location where = token.where;
  where.column += static_cast<int>(token.text.size());
  return where;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

}  // namespace

void readDeviceLine(const std::vector<Token>& tokens, LineReader& reader, Element& element) {
  const ElementKind& kind = *element.kind;
  std::size_t i = 3;
  auto need = [&](std::size_t count, const char* what) {
    if (tokens.size() < i + count) throw NetlistError(after(tokens.back()), std::string("missing ") + what);
  };
  if (kind.syntax == Syntax::Expression) {
    need(3, "V={expression} or I={expression}");
    const std::string& key = tokens[i].name;
    const Token& value = tokens[i + 2];
    if ((key != "V" && key != "I") || tokens[i + 1].text != "=")
      throw NetlistError(tokens[i].where, "a B source needs V={expression} or I={expression}");
    if (key == "I") element.role = Role::SetsCurrent;
    element.waveform.kind = Waveform::Kind::Expression;
    Token& expression = element.waveform.circuitExpression;
    expression.where = value.where;
    if (value.text.size() >= 2 && value.text.front() == '{') {
      expression.text = value.text.substr(1, value.text.size() - 2);
      ++expression.where.column;
      i += 3;
      if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
      return;
    }
    // Without braces the rest of the line is the expression.
    for (std::size_t k = i + 2; k < tokens.size(); ++k) expression.text += (k > i + 2 ? " " : "") + tokens[k].text;
    return;
  }
  if (kind.controlNodes > 0) {
    need(static_cast<std::size_t>(kind.controlNodes), "controlling node");
    for (int k = 0; k < kind.controlNodes; ++k, ++i) element.controls.push_back({reader.node(tokens[i]), tokens[i].where});
  } else if (kind.controlDevice) {
    need(1, "controlling source");
    element.controls.push_back({tokens[i].name, tokens[i].where});
    ++i;
  }
  if (kind.syntax == Syntax::Model) {
    need(1, "model name");
    element.model = {tokens[i].name, tokens[i].where};
    ++i;
    if (kind.initialState && i < tokens.size() &&
        (tokens[i].name == "ON" || tokens[i].name == "OFF")) {
      element.on = tokens[i].name == "ON";
      ++i;
    }
  } else {
    need(1, kind.quantity);
    element.gain = reader.constant(tokens[i]);
    ++i;
  }
  if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
}

void readModel(const std::vector<Token>& tokens, LineReader& reader, Netlist& netlist) {
  if (tokens.size() < 3) throw NetlistError(tokens[0].where, ".model needs a name and a type (SW or D)");
  Model model;
  model.name = tokens[1].name;
  model.type = tokens[2].name;
  model.where = tokens[1].where;
  const ModelType* type = nullptr;
  for (const auto& candidate : kModelTypes)
    if (model.type == candidate.type) type = &candidate;
  if (type == nullptr) throw NetlistError(tokens[2].where, "model type '" + tokens[2].text + "' is not SW or D");
  if (netlist.models.count(model.name) != 0) throw NetlistError(tokens[1].where, "model '" + model.name + "' is defined twice");
  std::vector<Token> items;
  for (std::size_t i = 3; i < tokens.size(); ++i)
    if (tokens[i].text != "(" && tokens[i].text != ")" && tokens[i].text != ",") items.push_back(tokens[i]);
  for (std::size_t i = 0; i < items.size(); i += 3) {
    if (i + 2 >= items.size() || items[i + 1].text != "=") throw NetlistError(items[i].where, "expected NAME=VALUE");
    const std::string& name = items[i].name;
    if (std::find(type->parameters.begin(), type->parameters.end(), name) == type->parameters.end()) {
      const std::string message =
          withCloseNames("a " + model.type + " model has no parameter '" + name + "'", name, type->parameters);
      throw NetlistError(items[i].where, message + " (known: " + listed(type->parameters) + ")");
    }
    model.parameters[name] = reader.constant(items[i + 2]);
  }
  auto positive = [&](const char* name) {
    auto found = model.parameters.find(name);
    if (found != model.parameters.end() && !(found->second > 0.0))
      throw NetlistError(model.where, std::string(name) + " of model " + model.name + " must be positive");
  };
  for (const char* name : {"RON", "ROFF", "IS", "N"}) positive(name);
  if (model.get("VH", 0.0) < 0.0) throw NetlistError(model.where, "VH of model " + model.name + " must not be negative");
  if (model.get("RS", 0.0) < 0.0) throw NetlistError(model.where, "RS of model " + model.name + " must not be negative");
  netlist.models[model.name] = std::move(model);
}

void readPulse(const std::vector<double>& values, const Token& keyword, Waveform& wave) {
  if (values.size() < 2 || values.size() > 7)
    throw NetlistError(keyword.where, "PULSE needs V1 V2 [TD [TR [TF [PW [PER]]]]]");
  double v[7] = {0.0, 0.0, 0.0, kLeftOut, kLeftOut, kLeftOut, kLeftOut};
  std::copy(values.begin(), values.end(), v);
  for (std::size_t k = 2; k < values.size(); ++k)
    if (v[k] < 0.0) throw NetlistError(keyword.where, "the times of a PULSE must not be negative");
  wave.kind = Waveform::Kind::Pulse;
  wave.pulse = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

std::size_t readPwlOptions(const std::vector<Token>& tokens, std::size_t i, LineReader& reader, Waveform& wave) {
  while (i + 2 < tokens.size() && tokens[i + 1].text == "=") {
    const std::string& key = tokens[i].name;
    if (key != "R" && key != "TD") break;
    const double value = reader.constant(tokens[i + 2]);
    if (key == "TD") {
      wave.pwlDelay = value;
    } else {
      // As in ngspice: R names one of the PWL's times before the last.
      const bool point = std::any_of(wave.pwl.begin(), wave.pwl.end() - 1, [&](const auto& p) { return p.first == value; });
      if (!point) throw NetlistError(tokens[i + 2].where, "R= must be one of the PWL's times before the last");
      wave.repeatFrom = value;
    }
    i += 3;
  }
  return i;
}

void pulseDefaults(Netlist& netlist) {
  if (!netlist.transient) return;
  for (auto& element : netlist.elements) {
    auto& pulse = element.waveform.pulse;
    if (element.waveform.kind != Waveform::Kind::Pulse) continue;
    if (std::isnan(pulse.rise)) pulse.rise = netlist.transient->step;
    if (std::isnan(pulse.fall)) pulse.fall = netlist.transient->step;
    if (std::isnan(pulse.width)) pulse.width = netlist.transient->stop;
    if (std::isnan(pulse.period)) pulse.period = netlist.transient->stop;
  }
}

const Model& deviceModel(const Netlist& netlist, const Element& element) {
  const std::string wanted = element.kind->modelType;
  auto found = netlist.models.find(element.model.text);
  if (found == netlist.models.end()) {
    std::vector<std::string> names;
    for (const auto& [name, model] : netlist.models)
      if (model.type == wanted) names.push_back(name);
    throw NetlistError(element.model.where,
                       withCloseNames("unknown model '" + element.model.text + "'", element.model.text, names));
  }
  if (found->second.type != wanted)
    throw NetlistError(element.model.where, element.name + " needs a " + wanted + " model; " + found->first + " is " +
                                                found->second.type);
  return found->second;
}

}  // namespace qsim
