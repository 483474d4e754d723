#include "expressions/circuit_expression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <numbers>

namespace qsim {

namespace {

using Op = CircuitExpression::Op;

bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Function {
  const char* name;
  Op op;
  int arguments;
};

// ngspice's names where muparser has others too (sgn and sign, u for the
// unit step, uramp); log is the natural logarithm in both.
constexpr Function kFunctions[] = {
    {"sin", Op::Sin, 1},     {"cos", Op::Cos, 1},     {"tan", Op::Tan, 1},       {"asin", Op::Asin, 1},
    {"acos", Op::Acos, 1},   {"atan", Op::Atan, 1},   {"sinh", Op::Sinh, 1},     {"cosh", Op::Cosh, 1},
    {"tanh", Op::Tanh, 1},   {"exp", Op::Exp, 1},     {"ln", Op::Ln, 1},         {"log", Op::Ln, 1},
    {"log10", Op::Log10, 1}, {"sqrt", Op::Sqrt, 1},   {"abs", Op::Abs, 1},       {"sgn", Op::Sign, 1},
    {"sign", Op::Sign, 1},   {"u", Op::Step, 1},      {"uramp", Op::Ramp, 1},    {"floor", Op::Floor, 1},
    {"ceil", Op::Ceil, 1},   {"round", Op::Round, 1}, {"min", Op::Min, 2},       {"max", Op::Max, 2},
    {"atan2", Op::Atan2, 2}, {"pow", Op::Power, 2},   {"pwr", Op::Power, 2},     {"limit", Op::Limit, 3},
    {"if", Op::Select, 3},
};

// Nested parameters and inlined expressions; the parser recurses once per
// level. Circles of .param are reported by the netlist before this.
constexpr int kMaxDepth = 256;

// The slope of a table's segment at x; 0 outside, where it is held.
double tableSlope(const Table& table, double x) {
  const auto& p = table.points;
  for (std::size_t k = 1; k < p.size(); ++k)
    if (x >= p[k - 1].first && x < p[k].first) return (p[k].second - p[k - 1].second) / (p[k].first - p[k - 1].first);
  return 0.0;
}

}  // namespace

bool readsCircuit(const std::string& text, const Expressions& expressions) {
  for (std::size_t i = 0; i < text.size();) {
    if (!isIdentifierStart(text[i]) || (i > 0 && (isIdentifierChar(text[i - 1]) || text[i - 1] == '.'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && isIdentifierChar(text[j])) ++j;
    const std::string word = toLower(text.substr(i, j - i));
    std::size_t k = j;
    while (k < text.size() && text[k] == ' ') ++k;
    if ((word == "v" || word == "i") && k < text.size() && text[k] == '(') return true;
    if (j + 1 < text.size() && text[j] == '.' && isIdentifierStart(text[j + 1])) return true;
    if (expressions.parameterReadsCircuit(word)) return true;
    i = j;
  }
  return false;
}

// Recursive descent over the text, emitting the tape; every parse function
// returns the slot of its value.
class ExpressionCompiler {
 public:
  ExpressionCompiler(CircuitExpression& target, const Expressions& expressions, CircuitResolver& resolver)
      : target_(target), expressions_(expressions), resolver_(resolver) {}

  int compile(const std::string& text, bool top, int depth) {
    if (depth > kMaxDepth) throw ExpressionError("parameters or sources nest more than " + std::to_string(kMaxDepth) + " deep or refer to each other in a circle", -1);
    const std::string savedText = text_;
    const std::size_t savedPosition = position_;
    const bool savedTop = top_;
    const int savedDepth = depth_;
    text_ = text;
    position_ = 0;
    top_ = top;
    depth_ = depth;
    const int result = ternary();
    skipBlanks();
    if (position_ < text_.size()) fail("unexpected '" + std::string(1, text_[position_]) + "'");
    text_ = savedText;
    position_ = savedPosition;
    top_ = savedTop;
    depth_ = savedDepth;
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw ExpressionError(message, top_ ? static_cast<int>(position_) : -1);
  }
  void skipBlanks() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }
  bool accept(const char* token) {
    skipBlanks();
    const std::size_t length = std::char_traits<char>::length(token);
    if (text_.compare(position_, length, token) != 0) return false;
    position_ += length;
    return true;
  }
  void expect(const char* token) {
    if (!accept(token)) fail(std::string("expected '") + token + "'");
  }
  int emit(Op op, int a = -1, int b = -1, int c = -1, double constant = 0.0, const Table* table = nullptr) {
    target_.tape_.push_back({op, a, b, c, constant, table});
    return static_cast<int>(target_.tape_.size() - 1);
  }

  int ternary() {
    const int condition = logicalOr();
    if (!accept("?")) return condition;
    const int yes = ternary();
    expect(":");
    const int no = ternary();
    return emit(Op::Select, condition, yes, no);
  }
  int logicalOr() {
    int left = logicalAnd();
    while (accept("||")) left = emit(Op::Or, left, logicalAnd());
    return left;
  }
  int logicalAnd() {
    int left = comparison();
    while (accept("&&")) left = emit(Op::And, left, comparison());
    return left;
  }
  int comparison() {
    int left = sum();
    for (;;) {
      Op op;
      if (accept("<=")) op = Op::LessEqual;
      else if (accept(">=")) op = Op::GreaterEqual;
      else if (accept("==")) op = Op::Equal;
      else if (accept("!=")) op = Op::NotEqual;
      else if (accept("<")) op = Op::Less;
      else if (accept(">")) op = Op::Greater;
      else return left;
      left = emit(op, left, sum());
    }
  }
  int sum() {
    int left = product();
    for (;;) {
      if (accept("+")) left = emit(Op::Add, left, product());
      else if (accept("-")) left = emit(Op::Subtract, left, product());
      else return left;
    }
  }
  int product() {
    int left = unary();
    for (;;) {
      if (accept("*")) left = emit(Op::Multiply, left, unary());
      else if (accept("/")) left = emit(Op::Divide, left, unary());
      else return left;
    }
  }
  int power(int base) {
    if (accept("**") || accept("^")) return emit(Op::Power, base, unary());
    return base;
  }
  int unary() {
    if (accept("-")) return emit(Op::Negate, unary());
    if (accept("+")) return unary();
    if (accept("!")) return emit(Op::Not, unary());
    return power(primary());
  }

  int primary() {
    skipBlanks();
    if (position_ >= text_.size()) fail("unexpected end of expression");
    const char c = text_[position_];
    if (accept("(")) {
      const int inner = ternary();
      expect(")");
      return inner;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return number();
    if (!isIdentifierStart(c)) fail("unexpected '" + std::string(1, c) + "'");
    const std::size_t start = position_;
    while (position_ < text_.size() && isIdentifierChar(text_[position_])) ++position_;
    const std::string word = text_.substr(start, position_ - start);
    const std::string lower = toLower(word);
    if (position_ + 1 < text_.size() && text_[position_] == '.' && isIdentifierStart(text_[position_ + 1])) {
      // INSTANCE.OUTPUT, where an instance inside a subcircuit is named by
      // its path (X1.XM.OMEGA): the output is the part after the last dot.
      std::size_t outputStart = position_ + 1;
      for (;;) {
        position_ = outputStart;
        while (position_ < text_.size() && isIdentifierChar(text_[position_])) ++position_;
        if (position_ + 1 < text_.size() && text_[position_] == '.' && isIdentifierStart(text_[position_ + 1]))
          outputStart = position_ + 1;
        else
          break;
      }
      const std::string instance = text_.substr(start, outputStart - 1 - start);
      return input(start, [&] {
        return resolver_.instanceQuantity(toUpper(instance), text_.substr(outputStart, position_ - outputStart));
      });
    }
    skipBlanks();
    const bool call = position_ < text_.size() && text_[position_] == '(';
    if (call && (lower == "v" || lower == "i")) return circuitQuantity(lower == "v", start);
    if (call) return function(lower, start);
    if (lower == "time") return emit(Op::Time);
    if (lower == "pi") return emit(Op::Constant, -1, -1, -1, std::numbers::pi);
    if (const std::string* text = expressions_.parameterText(lower)) return parameterAt(lower, *text, start);
    if (expressions_.hasParameter(lower)) return emit(Op::Constant, -1, -1, -1, expressions_.parameter(lower));
    position_ = start;
    fail("unknown name '" + word + "'");
  }

  int number() {
    const std::size_t start = position_;
    while (position_ < text_.size() &&
           (std::isdigit(static_cast<unsigned char>(text_[position_])) || text_[position_] == '.'))
      ++position_;
    if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
      std::size_t k = position_ + 1;
      if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
      if (k < text_.size() && std::isdigit(static_cast<unsigned char>(text_[k]))) {
        while (k < text_.size() && std::isdigit(static_cast<unsigned char>(text_[k]))) ++k;
        position_ = k;
      }
    }
    while (position_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[position_]))) ++position_;
    const auto value = parseSpiceNumber(text_.substr(start, position_ - start));
    if (!value) {
      position_ = start;
      fail("'" + text_.substr(start, position_ - start) + "' is not a number");
    }
    return emit(Op::Constant, -1, -1, -1, *value);
  }

  // V(n), V(n1, n2) or I(name): names, not expressions, inside.
  int circuitQuantity(bool voltage, std::size_t start) {
    expect("(");
    std::vector<std::string> names;
    for (;;) {
      skipBlanks();
      const std::size_t from = position_;
      while (position_ < text_.size() && text_[position_] != ',' && text_[position_] != ')' &&
             !std::isspace(static_cast<unsigned char>(text_[position_])))
        ++position_;
      if (position_ == from) fail("a name is expected here");
      names.push_back(toUpper(text_.substr(from, position_ - from)));
      if (!accept(",")) break;
    }
    expect(")");
    if (!voltage) {
      if (names.size() != 1) fail("I() takes one name");
      return input(start, [&] { return resolver_.current(names[0]); });
    }
    if (names.size() > 2) fail("V() takes one or two nodes");
    const int first = input(start, [&] { return resolver_.voltage(names[0]); });
    if (names.size() == 1) return first;
    return emit(Op::Subtract, first, input(start, [&] { return resolver_.voltage(names[1]); }));
  }

  template <typename Resolve>
  int input(std::size_t start, Resolve resolve) {
    CircuitInput quantity;
    try {
      quantity = resolve();
    } catch (const ExpressionError& error) {
      position_ = start;
      fail(error.what());
    }
    if (!quantity.inlined.empty()) return compileAt(quantity.inlined, start);
    target_.inputs_.push_back(std::move(quantity));
    return emit(Op::Input, -1, -1, -1, static_cast<double>(target_.inputs_.size() - 1));
  }

  int compileAt(const std::string& text, std::size_t start) {
    try {
      return compile(text, false, depth_ + 1);
    } catch (const ExpressionError& error) {
      position_ = start;
      fail(error.what());
    }
  }

  // A dynamic parameter is compiled once per tape, however often it is
  // used, so that nested parameters cost tape in proportion to their text.
  int parameterAt(const std::string& name, const std::string& text, std::size_t start) {
    if (auto found = parameterSlots_.find(name); found != parameterSlots_.end()) return found->second;
    const int slot = compileAt(text, start);
    parameterSlots_.emplace(name, slot);
    return slot;
  }

  int function(const std::string& name, std::size_t start) {
    expect("(");
    std::vector<int> arguments;
    if (!accept(")")) {
      do arguments.push_back(ternary());
      while (accept(","));
      expect(")");
    }
    auto count = [&](std::size_t wanted) {
      if (arguments.size() != wanted) {
        position_ = start;
        fail(name + "() takes " + std::to_string(wanted) + " argument" + (wanted == 1 ? "" : "s"));
      }
    };
    if (const Table* table = expressions_.findTable(name)) {
      count(1);
      return emit(Op::Table, arguments[0], -1, -1, 0.0, table);
    }
    for (const auto& f : kFunctions) {
      if (name != f.name) continue;
      count(static_cast<std::size_t>(f.arguments));
      arguments.resize(3, -1);
      return emit(f.op, arguments[0], arguments[1], arguments[2]);
    }
    position_ = start;
    fail("unknown function '" + name + "'");
  }

  CircuitExpression& target_;
  const Expressions& expressions_;
  CircuitResolver& resolver_;
  std::map<std::string, int> parameterSlots_;  // lower-case name -> slot of its value
  std::string text_;
  std::size_t position_ = 0;
  bool top_ = true;
  int depth_ = 0;
};

CircuitExpression::CircuitExpression(const std::string& text, const Expressions& expressions,
                                     CircuitResolver& resolver) {
  ExpressionCompiler compiler(*this, expressions, resolver);
  compiler.compile(text, true, 0);
  slots_.assign(tape_.size(), 0.0);
  adjoints_.assign(tape_.size(), 0.0);
  for (const auto& input : inputs_) {
    std::vector<int> places;
    for (const auto& [unknown, coefficient] : input.terms) {
      auto found = std::find(unknowns_.begin(), unknowns_.end(), unknown);
      if (found == unknowns_.end()) found = unknowns_.insert(unknowns_.end(), unknown);
      places.push_back(static_cast<int>(found - unknowns_.begin()));
    }
    termPlace_.push_back(std::move(places));
  }
  derivatives_.assign(unknowns_.size(), 0.0);
}

void CircuitExpression::forward(double time, const double* x) {
  double* v = slots_.data();
  for (std::size_t i = 0; i < tape_.size(); ++i) {
    const Instruction& in = tape_[i];
    const double a = in.a >= 0 ? v[in.a] : 0.0, b = in.b >= 0 ? v[in.b] : 0.0, c = in.c >= 0 ? v[in.c] : 0.0;
    double r = 0.0;
    switch (in.op) {
      case Op::Constant: r = in.constant; break;
      case Op::Time: r = time; break;
      case Op::Input: {
        const CircuitInput& input = inputs_[static_cast<std::size_t>(in.constant)];
        if (input.kept != nullptr) {
          r = *input.kept;
        } else {
          for (const auto& [unknown, coefficient] : input.terms) r += coefficient * x[unknown];
        }
        break;
      }
      case Op::Negate: r = -a; break;
      case Op::Not: r = a == 0.0 ? 1.0 : 0.0; break;
      case Op::Add: r = a + b; break;
      case Op::Subtract: r = a - b; break;
      case Op::Multiply: r = a * b; break;
      case Op::Divide: r = a / b; break;
      case Op::Power: r = std::pow(a, b); break;
      case Op::Less: r = a < b; break;
      case Op::LessEqual: r = a <= b; break;
      case Op::Greater: r = a > b; break;
      case Op::GreaterEqual: r = a >= b; break;
      case Op::Equal: r = a == b; break;
      case Op::NotEqual: r = a != b; break;
      case Op::And: r = a != 0.0 && b != 0.0; break;
      case Op::Or: r = a != 0.0 || b != 0.0; break;
      case Op::Select: r = a != 0.0 ? b : c; break;
      case Op::Sin: r = std::sin(a); break;
      case Op::Cos: r = std::cos(a); break;
      case Op::Tan: r = std::tan(a); break;
      case Op::Asin: r = std::asin(a); break;
      case Op::Acos: r = std::acos(a); break;
      case Op::Atan: r = std::atan(a); break;
      case Op::Sinh: r = std::sinh(a); break;
      case Op::Cosh: r = std::cosh(a); break;
      case Op::Tanh: r = std::tanh(a); break;
      case Op::Exp: r = std::exp(a); break;
      case Op::Ln: r = std::log(a); break;
      case Op::Log10: r = std::log10(a); break;
      case Op::Sqrt: r = std::sqrt(a); break;
      case Op::Abs: r = std::fabs(a); break;
      case Op::Sign: r = a > 0.0 ? 1.0 : a < 0.0 ? -1.0 : 0.0; break;
      case Op::Step: r = a > 0.0 ? 1.0 : 0.0; break;
      case Op::Ramp: r = a > 0.0 ? a : 0.0; break;
      case Op::Floor: r = std::floor(a); break;
      case Op::Ceil: r = std::ceil(a); break;
      case Op::Round: r = std::round(a); break;
      case Op::Min: r = std::min(a, b); break;
      case Op::Max: r = std::max(a, b); break;
      case Op::Atan2: r = std::atan2(a, b); break;
      case Op::Limit: r = std::clamp(a, std::min(b, c), std::max(b, c)); break;
      case Op::Table: r = in.table->at(a); break;
    }
    v[i] = r;
  }
}

double CircuitExpression::value(double time, const double* x) {
  forward(time, x);
  return slots_.back();
}

// Reverse sweep: the adjoint of every slot is d result / d slot; each
// instruction hands its adjoint on to its arguments with its partial
// derivatives. Comparisons, steps and rounding have none.
double CircuitExpression::differentiate(double time, const double* x) {
  forward(time, x);
  const double* v = slots_.data();
  double* d = adjoints_.data();
  std::fill(adjoints_.begin(), adjoints_.end(), 0.0);
  std::fill(derivatives_.begin(), derivatives_.end(), 0.0);
  d[tape_.size() - 1] = 1.0;
  for (std::size_t i = tape_.size(); i-- > 0;) {
    const double g = d[i];
    if (g == 0.0) continue;
    const Instruction& in = tape_[i];
    const double a = in.a >= 0 ? v[in.a] : 0.0, b = in.b >= 0 ? v[in.b] : 0.0, r = v[i];
    switch (in.op) {
      case Op::Input: {
        const auto k = static_cast<std::size_t>(in.constant);
        if (inputs_[k].kept != nullptr) break;
        const auto& terms = inputs_[k].terms;
        for (std::size_t t = 0; t < terms.size(); ++t)
          derivatives_[static_cast<std::size_t>(termPlace_[k][t])] += g * terms[t].second;
        break;
      }
      case Op::Negate: d[in.a] -= g; break;
      case Op::Add: d[in.a] += g; d[in.b] += g; break;
      case Op::Subtract: d[in.a] += g; d[in.b] -= g; break;
      case Op::Multiply: d[in.a] += g * b; d[in.b] += g * a; break;
      case Op::Divide: d[in.a] += g / b; d[in.b] -= g * r / b; break;
      case Op::Power:
        if (b != 0.0) d[in.a] += g * b * std::pow(a, b - 1.0);
        if (a > 0.0) d[in.b] += g * r * std::log(a);
        break;
      case Op::Select: d[a != 0.0 ? in.b : in.c] += g; break;
      case Op::Sin: d[in.a] += g * std::cos(a); break;
      case Op::Cos: d[in.a] -= g * std::sin(a); break;
      case Op::Tan: d[in.a] += g * (1.0 + r * r); break;
      case Op::Asin: d[in.a] += g / std::sqrt(1.0 - a * a); break;
      case Op::Acos: d[in.a] -= g / std::sqrt(1.0 - a * a); break;
      case Op::Atan: d[in.a] += g / (1.0 + a * a); break;
      case Op::Sinh: d[in.a] += g * std::cosh(a); break;
      case Op::Cosh: d[in.a] += g * std::sinh(a); break;
      case Op::Tanh: d[in.a] += g * (1.0 - r * r); break;
      case Op::Exp: d[in.a] += g * r; break;
      case Op::Ln: d[in.a] += g / a; break;
      case Op::Log10: d[in.a] += g / (a * std::numbers::ln10); break;
      case Op::Sqrt: if (r > 0.0) d[in.a] += g * 0.5 / r; break;
      case Op::Abs: d[in.a] += a > 0.0 ? g : a < 0.0 ? -g : 0.0; break;
      case Op::Ramp: if (a > 0.0) d[in.a] += g; break;
      case Op::Min: d[a <= b ? in.a : in.b] += g; break;
      case Op::Max: d[a >= b ? in.a : in.b] += g; break;
      case Op::Atan2: {
        const double norm = a * a + b * b;
        if (norm > 0.0) {
          d[in.a] += g * b / norm;
          d[in.b] -= g * a / norm;
        }
        break;
      }
      case Op::Limit: {
        const bool ordered = b <= v[in.c];
        const int low = ordered ? in.b : in.c, high = ordered ? in.c : in.b;
        d[a < v[low] ? low : a > v[high] ? high : in.a] += g;
        break;
      }
      case Op::Table: d[in.a] += g * tableSlope(*in.table, a); break;
      default: break;
    }
  }
  return v[tape_.size() - 1];
}

}  // namespace qsim
