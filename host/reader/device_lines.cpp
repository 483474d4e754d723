/*
 * Reads the device-specific part of element lines and .model lines, then fixes values that depend
 * on the whole netlist. readDeviceLine and readClockedLine fill an Element from its tokens,
 * readModel checks each NAME=VALUE against the kModelTypes table, and readPulse and readPwlOptions
 * parse source waveforms. pulseDefaults fills PULSE times that were left out from the .tran
 * values, and resolveClocks turns a CLOCK model's CARRIER into PERIOD and OFFSET. deviceModel
 * finds an element's model and checks its type.
 */
#include "reader/device_lines.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kinds/element_kind.h"

namespace qsim {

namespace {

// NaN marks a PULSE time that was not given, so pulseDefaults can tell it apart from an explicit
// 0.
constexpr double kLeftOut = std::numeric_limits<double>::quiet_NaN();

// parameters take numbers read through constant, and words take a name kept as its token, such as
// CARRIER naming a PWM model.
struct ModelType {
  const char* type;
  std::vector<std::string> parameters;
  std::vector<std::string> words = {};  // parameters whose value is a name
};

// Switch: ngspice's voltage-controlled switch. Diode: the exponential
// junction (IS N RS) or, with any of RON ROFF VFWD, the piecewise-linear
// diode. Clock: ticks every PERIOD from OFFSET, or at the valleys, peaks or
// both of a PWM model's carrier. PWM: a triangle carrier of FREQ with its
// first valley at TD, UPDATE duty-cycle loads per period, dead time DEAD,
// gate levels VON and VOFF, SINE or SVM modulation.
const ModelType kModelTypes[] = {
    {"SW", {"RON", "ROFF", "VT", "VH"}},
    {"D", {"IS", "N", "RS", "RON", "ROFF", "VFWD"}},
    {"CLOCK", {"PERIOD", "OFFSET"}, {"CARRIER", "SAMPLE"}},
    {"PWM", {"FREQ", "TD", "UPDATE", "DEAD", "VON", "VOFF"}, {"MODE"}},
};

std::string typeNames() {
  std::vector<std::string> types;
  for (const auto& type : kModelTypes) types.emplace_back(type.type);
  return alternatives(types);
}

// The column just past a token, where a missing token is reported.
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

// Reading starts at token 3. i moves past each part in turn: control nodes or a controlling
// source, then a model with an optional ON or OFF, or a value. Any token left over is an error.
void readDeviceLine(const std::vector<Token>& tokens, LineReader& reader, Element& element) {
  const ElementKind& kind = *element.kind;
  std::size_t i = 3;
  // Fails at the column after the last token when fewer than count tokens remain from i.
  auto need = [&](std::size_t count, const char* what) {
    if (tokens.size() < i + count) throw NetlistError(after(tokens.back()), std::string("missing ") + what);
  };
  // A B source: V= or I= and the expression. Example: tokens B1 a b V = {x*2} give key V at 3 and
  // the text x*2, with its column moved past the brace.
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
  // Controlling nodes are read through reader.node, while a controlling source keeps its name as
  // given.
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
    // ON or OFF is taken only for kinds with an initial state; for other kinds it falls to the
    // unexpected-token check below.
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

void readClockedLine(const std::vector<Token>& tokens, LineReader& reader, Element& element) {
  // The model stands before the first NAME= or V(...)=; the nodes before
  // it are outputs against node 0.
  auto startsArgument = [&](std::size_t i) {
    return i + 1 < tokens.size() && (tokens[i + 1].text == "=" || (tokens[i].name == "V" && tokens[i + 1].text == "("));
  };
  // first becomes the index of the first argument, and the token before it is the model. Example:
  // X1 a b MOD K=2 gives first 4, model MOD, and outputs a and b against node 0.
  std::size_t first = 1;
  while (first < tokens.size() && !startsArgument(first)) ++first;
  // first is 1 when token 1 already starts an argument, which leaves no token for the model.
  if (first < 2) throw NetlistError(first < tokens.size() ? tokens[first].where : after(tokens.back()), "missing model name");
  element.model = {tokens[first - 1].name, tokens[first - 1].where};
  for (std::size_t k = 1; k + 1 < first; ++k) {
    element.outputs.push_back({reader.node(tokens[k]), "0", tokens[k].where});
  }
  for (std::size_t i = first; i < tokens.size();) {
    Argument argument;
    argument.key = tokens[i];
    if (tokens[i].name == "V" && i + 1 < tokens.size() && tokens[i + 1].text == "(") {
      // V(node) or V(node1, node2): an output of a block.
      std::vector<Token> nodes;
      std::size_t k = i + 2;
      for (; k < tokens.size() && tokens[k].text != ")"; ++k)
        if (tokens[k].text != ",") nodes.push_back(tokens[k]);
      if (k == tokens.size() || nodes.empty() || nodes.size() > 2)
        throw NetlistError(tokens[i].where, "expected V(node) or V(node1, node2)");
      HeldOutput output{reader.node(nodes[0]), nodes.size() == 2 ? reader.node(nodes[1]) : "0", nodes[0].where};
      // The key is rewritten from the node names that reader.node returns, and a pair given twice
      // is caught by comparing those names.
      argument.key.text = "V(" + output.node1 + (nodes.size() == 2 ? "," + output.node2 : "") + ")";
      argument.key.name = argument.key.text;
      argument.output = static_cast<int>(element.outputs.size());
      for (const auto& existing : element.outputs)
        if (existing.node1 == output.node1 && existing.node2 == output.node2)
          throw NetlistError(tokens[i].where, argument.key.text + " is given twice");
      element.outputs.push_back(output);
      // Moves past ')', where '=' must follow.
      i = k + 1;
    } else {
      ++i;
    }
    if (i >= tokens.size() || tokens[i].text != "=") throw NetlistError(argument.key.where, "expected NAME=value");
    if (i + 1 >= tokens.size()) throw NetlistError(after(tokens[i]), "missing value after '='");
    argument.value = tokens[i + 1];
    // A braced value loses its braces, and its column moves past the opening one.
    if (argument.value.text.size() >= 2 && argument.value.text.front() == '{') {
      argument.value.text = argument.value.text.substr(1, argument.value.text.size() - 2);
      ++argument.value.where.column;
    }
    i += 2;
    // After a value the next token must start another argument, so an expression written without
    // braces over several tokens fails here.
    if (i < tokens.size() && !startsArgument(i))
      throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "' (an expression goes in braces)");
    element.arguments.push_back(std::move(argument));
  }
}

// Reads .model NAME TYPE and NAME=VALUE items. Parentheses and commas are dropped, so items can be
// read in fixed threes of name, '=' and value.
void readModel(const std::vector<Token>& tokens, LineReader& reader, Netlist& netlist) {
  if (tokens.size() < 3) throw NetlistError(tokens[0].where, ".model needs a name and a type (" + typeNames() + ")");
  Model model;
  model.name = tokens[1].name;
  model.type = tokens[2].name;
  model.where = tokens[1].where;
  const ModelType* type = nullptr;
  for (const auto& candidate : kModelTypes)
    if (model.type == candidate.type) type = &candidate;
  if (type == nullptr) throw NetlistError(tokens[2].where, "model type '" + tokens[2].text + "' is not " + typeNames());
  if (netlist.models.count(model.name) != 0) throw NetlistError(tokens[1].where, "model '" + model.name + "' is defined twice");
  std::vector<Token> items;
  for (std::size_t i = 3; i < tokens.size(); ++i)
    if (tokens[i].text != "(" && tokens[i].text != ")" && tokens[i].text != ",") items.push_back(tokens[i]);
  for (std::size_t i = 0; i < items.size(); i += 3) {
    if (i + 2 >= items.size() || items[i + 1].text != "=") throw NetlistError(items[i].where, "expected NAME=VALUE");
    const std::string& name = items[i].name;
    // A word keeps its value token unevaluated; resolveClocks reads it later.
    if (std::find(type->words.begin(), type->words.end(), name) != type->words.end()) {
      model.words[name] = items[i + 2];
      continue;
    }
    if (std::find(type->parameters.begin(), type->parameters.end(), name) == type->parameters.end()) {
      std::vector<std::string> known = type->parameters;
      known.insert(known.end(), type->words.begin(), type->words.end());
      const std::string message = withCloseNames("a " + model.type + " model has no parameter '" + name + "'", name, known);
      throw NetlistError(items[i].where, message + " (known: " + listed(known) + ")");
    }
    // Only names in the type's list reach this line; any other name failed above with all known
    // names listed.
    model.parameters[name] = reader.constant(items[i + 2]);
  }
  // !(x > 0) also rejects NaN, and a parameter that is absent is not checked.
  auto positive = [&](const char* name) {
    auto found = model.parameters.find(name);
    if (found != model.parameters.end() && !(found->second > 0.0))
      throw NetlistError(model.where, std::string(name) + " of model " + model.name + " must be positive");
  };
  for (const char* name : {"RON", "ROFF", "IS", "N", "PERIOD", "FREQ"}) positive(name);
  // VH and RS default to 0 when absent, so only a negative value that was given fails.
  if (model.get("VH", 0.0) < 0.0) throw NetlistError(model.where, "VH of model " + model.name + " must not be negative");
  if (model.get("RS", 0.0) < 0.0) throw NetlistError(model.where, "RS of model " + model.name + " must not be negative");
  netlist.models[model.name] = std::move(model);
}

// Values fill V1 V2 TD TR TF PW PER in order. TD defaults to 0 and the last four to NaN for
// pulseDefaults. Example: PULSE 0 5 1e-3 gives TD 1e-3 and leaves TR, TF, PW and PER out.
void readPulse(const std::vector<double>& values, const Token& keyword, Waveform& wave) {
  if (values.size() < 2 || values.size() > 7)
    throw NetlistError(keyword.where, "PULSE needs V1 V2 [TD [TR [TF [PW [PER]]]]]");
  double v[7] = {0.0, 0.0, 0.0, kLeftOut, kLeftOut, kLeftOut, kLeftOut};
  std::copy(values.begin(), values.end(), v);
  // Only the times from index 2 on are checked; V1 and V2 may be negative.
  for (std::size_t k = 2; k < values.size(); ++k)
    if (v[k] < 0.0) throw NetlistError(keyword.where, "the times of a PULSE must not be negative");
  wave.kind = Waveform::Kind::Pulse;
  wave.pulse = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

// Reads R= and TD= pairs from i and returns the index of the first token that is not one. Another
// key stops the loop without error, and its token is left to the caller.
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

// Without a .tran nothing changes. TR and TF left out become the time step, and PW and PER the
// stop time. Example: step 1e-6 and stop 1e-2 give TR = TF = 1e-6 and PW = PER = 1e-2.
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

// Collects errors instead of throwing, so every model is checked in one pass. PWM models are only
// validated, while a CLOCK with CARRIER gets PERIOD and OFFSET from that PWM model.
void resolveClocks(Netlist& netlist, std::vector<NetlistError>& errors) {
  for (auto& entry : netlist.models) {
    const std::string& name = entry.first;
    Model& model = entry.second;
    auto word = [&model](const char* key) -> const Token* {
      const auto found = model.words.find(key);
      return found != model.words.end() ? &found->second : nullptr;
    };
    if (model.type == "PWM") {
      if (model.parameters.count("FREQ") == 0) errors.emplace_back(model.where, "PWM model " + name + " needs FREQ");
      if (model.get("TD", 0.0) < 0.0) errors.emplace_back(model.where, "TD of PWM model " + name + " must not be negative");
      // UPDATE defaults to 1 when absent.
      const double update = model.get("UPDATE", 1.0);
      if (update != 1.0 && update != 2.0)
        errors.emplace_back(model.where, "UPDATE of PWM model " + name + " is 1 (at the valleys) or 2 (valleys and peaks)");
      if (model.get("DEAD", 0.0) < 0.0) errors.emplace_back(model.where, "DEAD of PWM model " + name + " must not be negative");
      if (const Token* mode = word("MODE"); mode != nullptr && mode->name != "SINE" && mode->name != "SVM")
        errors.emplace_back(mode->where, "MODE of a PWM model is SINE or SVM");
      continue;
    }
    if (model.type != "CLOCK") continue;
    const Token* carrier = word("CARRIER");
    const Token* sample = word("SAMPLE");
    if (carrier == nullptr) {
      if (model.parameters.count("PERIOD") == 0)
        errors.emplace_back(model.where, "CLOCK model " + name + " needs PERIOD, or CARRIER= a PWM model");
      if (sample != nullptr) errors.emplace_back(sample->where, "SAMPLE= goes with CARRIER=");
      continue;
    }
    // Values given with CARRIER= would be overwritten below, so they are refused.
    if (model.parameters.count("PERIOD") != 0 || model.parameters.count("OFFSET") != 0) {
      errors.emplace_back(model.where, "CLOCK model " + name + " takes PERIOD and OFFSET, or CARRIER=, not both");
      continue;
    }
    const auto pwm = netlist.models.find(carrier->name);
    if (pwm == netlist.models.end() || pwm->second.type != "PWM") {
      std::vector<std::string> names;
      // Only PWM models are offered as close names.
      for (const auto& [other, candidate] : netlist.models)
        if (candidate.type == "PWM") names.push_back(other);
      errors.emplace_back(carrier->where, withCloseNames("no PWM model '" + carrier->text + "'", carrier->name, names));
      continue;
    }
    // The carrier's valleys are at TD + k / FREQ, its peaks half a period later.
    const std::string at = sample != nullptr ? sample->name : "VALLEY";
    if (at != "VALLEY" && at != "PEAK" && at != "BOTH") {
      errors.emplace_back(sample->where, "SAMPLE is VALLEY, PEAK or BOTH");
      continue;
    }
    // A missing FREQ was reported earlier; the default 1.0 only keeps the arithmetic finite.
    // Example: FREQ 10e3 and TD 0 give a period of 1e-4. SAMPLE=PEAK sets OFFSET to 5e-5, and BOTH
    // sets PERIOD to 5e-5 with OFFSET 0.
    const double period = 1.0 / pwm->second.get("FREQ", 1.0);
    const double valley = pwm->second.get("TD", 0.0);
    model.parameters["PERIOD"] = at == "BOTH" ? period / 2.0 : period;
    model.parameters["OFFSET"] = at == "PEAK" ? valley + period / 2.0 : valley;
  }
}

const Model& deviceModel(const Netlist& netlist, const Element& element) {
  // One type, or several separated by " or ".
  const std::string wanted = element.kind->modelType;
  // Matches type only as a whole word between spaces or the ends of wanted. Example: in "SW or D",
  // type D is accepted, while type S is found inside SW and rejected.
  auto accepts = [&](const std::string& type) {
    std::size_t at = 0;
    while ((at = wanted.find(type, at)) != std::string::npos) {
      const std::size_t end = at + type.size();
      if ((at == 0 || wanted[at - 1] == ' ') && (end == wanted.size() || wanted[end] == ' ')) return true;
      at = end;
    }
    return false;
  };
  auto found = netlist.models.find(element.model.text);
  if (found == netlist.models.end()) {
    // Only models of an accepted type are offered as close names.
    std::vector<std::string> names;
    for (const auto& [name, model] : netlist.models)
      if (accepts(model.type)) names.push_back(name);
    throw NetlistError(element.model.where,
                       withCloseNames("unknown model '" + element.model.text + "'", element.model.text, names));
  }
  // The model exists but is of another type, and the message names both types.
  if (!accepts(found->second.type))
    throw NetlistError(element.model.where, element.name + " needs a " + wanted + " model; " + found->first + " is " +
                                                found->second.type);
  return found->second;
}

}  // namespace qsim
