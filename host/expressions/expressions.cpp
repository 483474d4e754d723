/*
 * Parses SPICE numbers, interpolates .table points, and keeps the parameters, tables and .func
 * definitions that compiled expressions read. Constant parameters go to parameters_. Parameters of
 * time or x become Dynamic slots, each pointing at a tape in compiled_. Evaluation first calls
 * moveTo, which bumps epoch_ when time or argument changes, then refresh, which brings every slot
 * an expression depends on up to that epoch before the expression's own tape is read. Overrides
 * must be set before the parameters they pin are defined, because defineParameter consults them at
 * definition.
 */
#include "expressions/expressions.h"

#include "expressions/circuit_expression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <utility>

namespace qsim {

std::string toLower(std::string text) {
  // Each char goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reads an optional sign, then digits with an optional fraction, then an exponent only when a
// digit follows it. The rest must be letters, and its start picks the scale: 4.7u reads 4.7 and
// scale 1e-6, and 10MEG lowercases to meg for 1e6.
std::optional<double> parseSpiceNumber(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissaStart = i;
  bool digits = false;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
    ++i;
    digits = true;
  }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      digits = true;
    }
  }
  // A lone sign or dot, as in "-" or ".k", has no digit and is no number.
  if (!digits) return std::nullopt;
  (void)mantissaStart;
  // In "1e" or "2e+" no digit follows, so i stays before the e, and the e is then read as a unit
  // letter with scale 1.
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
    }
  }
  double value;
  // Only the numeric prefix goes to the stream, in the classic locale so that '.' is the decimal
  // point whatever the process locale is.
  std::istringstream stream(text.substr(0, i));
  stream.imbue(std::locale::classic());
  stream >> value;
  if (stream.fail()) return std::nullopt;
  const std::string rest = toLower(text.substr(i));
  // Anything but letters after the number, such as a space or a second dot, makes the whole text
  // no number.
  for (char c : rest)
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  double scale = 1.0;
  // meg and mil are tested before the single letters, since both begin with m, which alone means
  // milli. For example, 100mil gives 100 × 25.4e-6 = 0.00254.
  if (rest.rfind("meg", 0) == 0) {
    scale = 1e6;
  } else if (rest.rfind("mil", 0) == 0) {
    scale = 25.4e-6;
  } else if (!rest.empty()) {
    switch (rest[0]) {
      case 't': scale = 1e12; break;
      case 'g': scale = 1e9; break;
      case 'k': scale = 1e3; break;
      case 'm': scale = 1e-3; break;
      case 'u': scale = 1e-6; break;
      case 'n': scale = 1e-9; break;
      case 'p': scale = 1e-12; break;
      case 'f': scale = 1e-15; break;
      default: break;  // a unit without scale factor, such as V or s
    }
  }
  const double scaled = value * scale;
  // A product that overflows, such as 1e300t, becomes infinity and is rejected.
  if (!std::isfinite(scaled)) return std::nullopt;
  return scaled;
}

// Clamps to the first or last y outside the points and interpolates between neighbours inside;
// with points (0,0) and (2,10), x = 0.5 gives 0 + 10 × 0.5 / 2 = 2.5. An empty table gives 0.
double Table::at(double x) const {
  if (points.empty()) return 0.0;
  if (x <= points.front().first) return points.front().second;
  if (x >= points.back().first) return points.back().second;
  // upper is the first point whose x exceeds x. The clamps above keep it from being begin or end,
  // so upper - 1 is valid and span is positive for increasing x.
  const auto upper = std::upper_bound(points.begin(), points.end(), x,
                                      [](double value, const auto& point) { return value < point.first; });
  const auto lower = upper - 1;
  const double span = upper->first - lower->first;
  return lower->second + (upper->second - lower->second) * (x - lower->first) / span;
}


namespace {

bool identifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Expressions::Compiled::Compiled() = default;
Expressions::Compiled::Compiled(Compiled&&) noexcept = default;
Expressions::Compiled::~Compiled() = default;

Expressions::Expressions() = default;
Expressions::~Expressions() = default;

bool Expressions::isReserved(const std::string& name) {
  const std::string lower = toLower(name);
  // time and x are the variables every expression sees; the rest is the engine's own list.
  return lower == "time" || lower == "x" || isReservedName(lower);
}

bool Expressions::isValidName(const std::string& name) {
  if (name.empty() || !identifierStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), identifierChar);
}

void Expressions::defineParameter(const std::string& name, double value) {
  const std::string lower = toLower(name);
  // A pinned name takes the override's value whatever value is passed, and is marked used so that
  // unusedOverrides leaves it out. Redefining a name replaces its earlier value.
  auto pinned = overrides_.find(lower);
  if (pinned != overrides_.end()) {
    value = pinned->second.value;
    pinned->second.used = true;
  }
  parameters_[lower] = value;
}

void Expressions::overrideParameter(const std::string& name, double value) {
  overrides_[toLower(name)] = {value, false};
}

std::vector<std::string> Expressions::unusedOverrides() const {
  std::vector<std::string> names;
  for (const auto& [name, pinned] : overrides_)
    if (!pinned.used) names.push_back(toUpper(name));
  return names;
}

void Expressions::defineDynamicParameter(const std::string& name, const std::string& text) {
  const std::string lower = toLower(name);
  // An overridden parameter of time becomes the constant it was given.
  if (overrides_.count(lower) != 0) return defineParameter(name, 0.0);
  // build runs before anything is recorded, so a text that throws leaves compiled_ and the slots
  // unchanged; the new slot refers to the tape just appended.
  compiled_.push_back(build(text));
  addDynamic(lower, text, static_cast<int>(compiled_.size() - 1));
}

void Expressions::defineCircuitParameter(const std::string& name, const std::string& text) {
  const std::string lower = toLower(name);
  // An overridden name becomes a constant here too; otherwise the text is stored uncompiled,
  // marked by expression -1.
  if (overrides_.count(lower) != 0) return defineParameter(name, 0.0);
  addDynamic(lower, text, -1);
}

void Expressions::addDynamic(const std::string& lower, const std::string& text, int expression) {
  auto slot = std::make_unique<Dynamic>();
  slot->expression = expression;
  slot->text = text;
  dynamic_.push_back(std::move(slot));
  // Redefining a name points dynamicByName_ at a new slot, while the old slot stays in dynamic_,
  // so indices already held in dynamicUses keep referring to it.
  dynamicByName_[lower] = static_cast<int>(dynamic_.size() - 1);
}

bool Expressions::parameterReadsCircuit(const std::string& name) const {
  auto found = dynamicByName_.find(toLower(name));
  return found != dynamicByName_.end() && dynamic_[static_cast<std::size_t>(found->second)]->expression < 0;
}

std::vector<std::string> Expressions::parameterNames() const {
  std::vector<std::string> names;
  // Constant names come first, then dynamic ones, each group in the maps' sorted order and
  // upper-cased for messages.
  for (const auto& [name, value] : parameters_) names.push_back(toUpper(name));
  for (const auto& [name, index] : dynamicByName_) names.push_back(toUpper(name));
  return names;
}

void Expressions::defineTable(Table table) {
  std::string lower = toLower(table.name);
  table.name = toUpper(table.name);
  // The key is lower case for lookup while the stored name is upper case for messages; a second
  // table of the same name replaces the first.
  tables_[std::move(lower)] = std::make_unique<Table>(std::move(table));
}

void Expressions::defineFunction(const std::string& name, const std::vector<std::string>& arguments,
                                 const std::string& body) {
  const std::string lower = toLower(name);
  if (isBuiltInFunction(lower) || lower == "v" || lower == "i")
    throw ExpressionError("'" + toUpper(name) + "' is a built-in function: a .func needs a name of its own", -1);
  if (functions_.count(lower) != 0) throw ExpressionError("function '" + toUpper(name) + "' is defined twice", -1);
  Function function;
  for (const auto& argument : arguments) {
    const std::string folded = toLower(argument);
    // x is reserved in expressions but allowed as an argument name.
    if (!isValidName(argument) || (isReserved(folded) && folded != "x"))
      throw ExpressionError("'" + argument + "' cannot name an argument", -1);
    if (std::find(function.arguments.begin(), function.arguments.end(), folded) != function.arguments.end())
      throw ExpressionError("argument '" + toUpper(argument) + "' is named twice", -1);
    function.arguments.push_back(folded);
  }
  function.body = body;
  function.readsCircuit = readsCircuit(body, *this);
  // A body that reads no circuit is compiled once now, with its arguments
  // at 0, so that its mistakes are reported at the .func and not at each
  // call; one that reads the circuit is checked where it is called.
  if (!function.readsCircuit) {
    // The scratch tape is dropped at the end of the block; only the errors it throws matter, and a
    // throw leaves functions_ without the new name.
    Compiled compiled;
    compiled.tape.reset(new CircuitExpression());
    std::map<std::string, double> zeros;
    for (const auto& argument : function.arguments) zeros[argument] = 0.0;
    compileFunctionBody(compiled, body, zeros);
  }
  functions_.emplace(lower, std::move(function));
}

const Table* Expressions::findTable(const std::string& name) const {
  auto found = tables_.find(toLower(name));
  return found != tables_.end() ? found->second.get() : nullptr;
}

// Scans the lower-cased text once and skips numbers whole. Any other identifier is a function when
// its next non-space character is '(' and a variable otherwise. For "2*Gain + v (out) + 1e-3k"
// this gives the variables gain and out and the function v.
Expressions::Names Expressions::namesIn(const std::string& text) {
  Names names;
  const std::string lower = toLower(text);
  for (std::size_t i = 0; i < lower.size();) {
    if (digit(lower[i]) || (lower[i] == '.' && i + 1 < lower.size() && digit(lower[i + 1]))) {
      // A number with its exponent and scale factor is no name.
      while (i < lower.size() && (identifierChar(lower[i]) || lower[i] == '.')) {
        // Consuming the sign keeps 1e-3k one number, since '-' would otherwise end it.
        if ((lower[i] == 'e') && i + 1 < lower.size() && (lower[i + 1] == '+' || lower[i + 1] == '-')) ++i;
        ++i;
      }
      continue;
    }
    if (!identifierStart(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && identifierChar(lower[j])) ++j;
    std::size_t k = j;
    while (k < lower.size() && std::isspace(static_cast<unsigned char>(lower[k]))) ++k;
    auto& list = k < lower.size() && lower[k] == '(' ? names.functions : names.variables;
    const std::string name = lower.substr(i, j - i);
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    i = j;
  }
  return names;
}

Expressions::Probe Expressions::probe(const std::string& text) {
  // The result is local, so compiled_ does not grow and the text cannot be evaluated again by id.
  const Compiled compiled = build(text);
  // Starts a new epoch only if time or argument were not already zero.
  moveTo(0.0, 0.0);
  refresh(compiled.dynamicUses);
  return {compiled.tape->value(time_, nullptr), compiled.dynamic};
}

int Expressions::compile(const std::string& text) {
  compiled_.push_back(build(text));
  return static_cast<int>(compiled_.size() - 1);
}

// Brings the dynamic parameters that an expression uses, and theirs in
// turn, to the current time and argument, each once per evaluation. A
// parameter only uses parameters defined before it, so there are no cycles;
// the walk keeps its own stack, since chains may be thousands deep.
void Expressions::refresh(const std::vector<int>& uses) {
  // Each stack entry is a slot and its next child. A slot is evaluated only after all its children
  // are current, so values come leaves first. If A uses B and C, and both use D, D is evaluated
  // once: when C is reached, D already has the epoch.
  auto& stack = refreshStack_;
  for (const int root : uses) {
    if (dynamic_[static_cast<std::size_t>(root)]->epoch == epoch_) continue;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      // These references are not used after emplace_back, which may reallocate the stack, because
      // every push is followed by continue.
      auto& [index, next] = stack.back();
      Dynamic& slot = *dynamic_[static_cast<std::size_t>(index)];
      const Compiled& compiled = compiled_[static_cast<std::size_t>(slot.expression)];
      if (next < compiled.dynamicUses.size()) {
        const int child = compiled.dynamicUses[next++];
        if (dynamic_[static_cast<std::size_t>(child)]->epoch != epoch_) stack.emplace_back(child, 0);
        continue;
      }
      slot.value = compiled.tape->value(time_, nullptr);
      // With the epoch set, later roots and shared children skip this slot until moveTo starts a
      // new epoch.
      slot.epoch = epoch_;
      stack.pop_back();
    }
  }
}

// Dynamic parameters keep their values while time and argument stay.
void Expressions::moveTo(double time, double argument) {
  // Any change of time or argument invalidates every dynamic value at once through epoch_, with no
  // per-slot reset.
  if (time == time_ && argument == argument_) return;
  time_ = time;
  argument_ = argument;
  ++epoch_;
}

double Expressions::evaluate(int id, double time, double argument) {
  moveTo(time, argument);
  const Compiled& compiled = compiled_[static_cast<std::size_t>(id)];
  refresh(compiled.dynamicUses);
  return compiled.tape->value(time_, nullptr);
}

}  // namespace qsim
