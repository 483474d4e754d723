/*
 * Parses SPICE numbers and evaluates the netlist's expressions with muParser. Parameters,
 * time-dependent macros, overrides and tables are stored under case-folded names. expand()
 * rewrites an expression into lower case, with macros inlined in parentheses and scale factors
 * written out. compile() then builds one parser from the parameters and tables defined so far, so
 * these must be defined before the compile that uses them. Every parser reads time and x through
 * the addresses of time_ and argument_, which evaluate() sets before each Eval.
 */
#include "expressions.h"

#include <muParser.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <sstream>

namespace qsim {

// The cast to unsigned char keeps negative char values away from tolower, where they are
// undefined; toUpper does the same.
std::string toLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string toUpper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Scans an optional sign, then digits with at most one '.', then an exponent only if a digit
// follows the e, so '1e' keeps 'e' as a suffix. The scanned prefix is read in the classic locale,
// and after it only letters may follow, the first of which picks the scale. For example, '4.7uF'
// reads 4.7 and 'uf', giving 4.7 * 1e-6.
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
  // Text such as '.', '+' or 'k' has no digit and is not a number.
  if (!digits) return std::nullopt;
  (void)mantissaStart;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) {
      while (j < n && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      i = j;
    }
  }
  double value;
  std::istringstream stream(text.substr(0, i));
  stream.imbue(std::locale::classic());
  stream >> value;
  if (stream.fail()) return std::nullopt;
  // Any non-letter after the number, such as a space or a second '.', rejects the whole text.
  const std::string rest = toLower(text.substr(i));
  for (char c : rest)
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  double scale = 1.0;
  // meg and mil are tested before the single letter m, which would otherwise read 10meg as 10e-3.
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
  return value * scale;
}

// x strictly inside the range finds the first point beyond it, whose predecessor lies at or below
// x, so the span is always positive. For example, points (0,0),(2,4) at x = 0.5 give 0 + 4 * 0.5 /
// 2 = 1.
double Table::at(double x) const {
  if (points.empty()) return 0.0;
  if (x <= points.front().first) return points.front().second;
  if (x >= points.back().first) return points.back().second;
  const auto upper = std::upper_bound(points.begin(), points.end(), x,
                                      [](double value, const auto& point) { return value < point.first; });
  const auto lower = upper - 1;
  const double span = upper->first - lower->first;
  return lower->second + (upper->second - lower->second) * (x - lower->first) / span;
}

namespace {
// Called by muParser with the Table pointer registered as user data in makeParser.
double tableFunction(void* table, double x) { return static_cast<const Table*>(table)->at(x); }
}  // namespace

Expressions::Expressions() = default;
Expressions::~Expressions() = default;

bool Expressions::isReserved(const std::string& name) {
  const std::string lower = toLower(name);
  return lower == "time" || lower == "x" || lower == "pi";
}

// An override replaces the netlist's value and is marked used, so unusedOverrides() no longer
// lists it; a repeated name replaces the earlier value.
void Expressions::defineParameter(const std::string& name, double value) {
  const std::string lower = toLower(name);
  auto pinned = overrides_.find(lower);
  if (pinned != overrides_.end()) {
    value = pinned->second.value;
    pinned->second.used = true;
  }
  parameters_[lower] = value;
}

void Expressions::defineMacro(const std::string& name, const std::string& text) {
  // An overridden parameter of time becomes the constant it was given.
  if (overrides_.count(toLower(name)) != 0) return defineParameter(name, 0.0);
  macros_[toLower(name)] = expand(text, 0);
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

bool Expressions::hasParameter(const std::string& name) const { return parameters_.count(toLower(name)) != 0; }

// Lower case, time-dependent parameters replaced by their text in
// parentheses, and numbers with a SPICE scale factor (5m, 1.5k, 2meg)
// written out, since the expression parser knows none of them.
std::string Expressions::expand(const std::string& text, int depth) const {
  // Expanding a macro calls this one level deeper, so a macro that names itself, directly or
  // through others, ends here as an error instead of endless recursion.
  if (depth > 20) throw ExpressionError("parameters refer to each other in a circle", -1);
  const std::string lower = toLower(text);
  std::string out;
  std::size_t i = 0;
  auto identifierChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < lower.size()) {
    const char c = lower[i];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < lower.size() && identifierChar(lower[j])) ++j;
      const std::string word = lower.substr(i, j - i);
      auto macro = macros_.find(word);
      if (macro != macros_.end()) {
        out.append(1, '(').append(expand(macro->second, depth + 1)).append(1, ')');
      } else {
        out.append(word);
      }
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i + 1])))) {
      std::size_t j = i;
      while (j < lower.size() && (std::isdigit(static_cast<unsigned char>(lower[j])) || lower[j] == '.')) ++j;
      if (j < lower.size() && lower[j] == 'e') {
        std::size_t k = j + 1;
        if (k < lower.size() && (lower[k] == '+' || lower[k] == '-')) ++k;
        if (k < lower.size() && std::isdigit(static_cast<unsigned char>(lower[k]))) {
          while (k < lower.size() && std::isdigit(static_cast<unsigned char>(lower[k]))) ++k;
          j = k;
        }
      }
      // Letters after a number are a scale factor or unit. For example, 5m is parsed to 0.005 and
      // written in parentheses with 17 significant digits, so the parser reads back the same
      // double. A number without letters is copied as written.
      std::size_t k = j;
      while (k < lower.size() && std::isalpha(static_cast<unsigned char>(lower[k]))) ++k;
      const std::string number = lower.substr(i, k - i);
      if (k > j) {
        const auto value = parseSpiceNumber(number);
        if (!value) throw ExpressionError("'" + number + "' is not a number", static_cast<int>(i));
        std::ostringstream written;
        written.imbue(std::locale::classic());
        written.precision(17);
        written << "(" << *value << ")";
        out += written.str();
      } else {
        out += number;
      }
      i = k;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

double Expressions::parameter(const std::string& name) const { return parameters_.at(toLower(name)); }

std::vector<std::string> Expressions::parameterNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : parameters_) names.push_back(toUpper(name));
  return names;
}

void Expressions::defineTable(Table table) {
  table.name = toUpper(table.name);
  // Each table has its own allocation, so the pointer handed to parsers stays valid as tables_
  // grows.
  tables_.push_back(std::make_unique<Table>(std::move(table)));
}

// A linear search, in which the first table defined under a name wins.
const Table* Expressions::findTable(const std::string& name) const {
  const std::string upper = toUpper(name);
  for (const auto& table : tables_)
    if (table->name == upper) return table.get();
  return nullptr;
}

// Parameters enter as constants at their present values, so a later defineParameter does not
// change expressions compiled before it.
std::unique_ptr<mu::Parser> Expressions::makeParser() const {
  auto parser = std::make_unique<mu::Parser>();
  parser->DefineConst("pi", std::numbers::pi);
  for (const auto& [name, value] : parameters_) parser->DefineConst(name, value);
  for (const auto& table : tables_) parser->DefineFunUserData(toLower(table->name), tableFunction, table.get());
  // The parser keeps the addresses of these two members.
  parser->DefineVar("time", const_cast<double*>(&time_));
  parser->DefineVar("x", const_cast<double*>(&argument_));
  return parser;
}

// One trial evaluation with time and x at 0 lets muParser report errors now and tell whether time
// is read. The returned id indexes both parsers_ and usesTime_.
int Expressions::compile(const std::string& text) {
  auto parser = makeParser();
  bool usesTime = false;
  try {
    parser->SetExpr(expand(text, 0));
    time_ = 0.0;
    argument_ = 0.0;
    parser->Eval();
    const auto used = parser->GetUsedVar();
    usesTime = used.count("time") != 0;
  } catch (const mu::Parser::exception_type& error) {
    throw ExpressionError(error.GetMsg(), error.GetPos());
  }
  parsers_.push_back(std::move(parser));
  usesTime_.push_back(usesTime);
  return static_cast<int>(parsers_.size() - 1);
}

// id must be one that compile returned; a muParser error during evaluation gives NaN instead of an
// exception.
double Expressions::evaluate(int id, double time, double argument) {
  time_ = time;
  argument_ = argument;
  try {
    return parsers_[static_cast<std::size_t>(id)]->Eval();
  } catch (const mu::Parser::exception_type&) {
    return std::nan("");
  }
}

// Each call compiles a new parser, which stays in parsers_.
double Expressions::constant(const std::string& text) { return evaluate(compile(text), 0.0); }

}  // namespace qsim
