#include "expressions/circuit_expression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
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
  int arguments;  // -1: one or more, folded pairwise from the left
  // No .param or .table may take the name. The names not reserved (of
  // ngspice's functions) were always free to take; a table of such a name
  // is called in the function's place.
  bool reserved;
};

// log is the natural logarithm, as in ngspice; rint rounds halves up,
// round away from zero.
constexpr Function kFunctions[] = {
    {"sin", Op::Sin, 1, true},       {"cos", Op::Cos, 1, true},       {"tan", Op::Tan, 1, true},
    {"asin", Op::Asin, 1, true},     {"acos", Op::Acos, 1, true},     {"atan", Op::Atan, 1, true},
    {"sinh", Op::Sinh, 1, true},     {"cosh", Op::Cosh, 1, true},     {"tanh", Op::Tanh, 1, true},
    {"asinh", Op::Asinh, 1, true},   {"acosh", Op::Acosh, 1, true},   {"atanh", Op::Atanh, 1, true},
    {"exp", Op::Exp, 1, true},       {"ln", Op::Ln, 1, true},         {"log", Op::Ln, 1, true},
    {"log10", Op::Log10, 1, true},   {"log2", Op::Log2, 1, true},     {"sqrt", Op::Sqrt, 1, true},
    {"abs", Op::Abs, 1, true},       {"sign", Op::Sign, 1, true},     {"rint", Op::Rint, 1, true},
    {"min", Op::Min, -1, true},      {"max", Op::Max, -1, true},      {"sum", Op::Add, -1, true},
    {"avg", Op::Add, -1, true},      {"atan2", Op::Atan2, 2, true},   {"sgn", Op::Sign, 1, false},
    {"u", Op::Step, 1, false},       {"uramp", Op::Ramp, 1, false},   {"floor", Op::Floor, 1, false},
    {"ceil", Op::Ceil, 1, false},    {"round", Op::Round, 1, false},  {"pow", Op::Power, 2, false},
    {"pwr", Op::Power, 2, false},    {"limit", Op::Limit, 3, false},  {"if", Op::Select, 3, false},
};

// _pi keeps the value, short of pi's last digits, that netlists have
// always had from it.
constexpr std::pair<const char*, double> kConstants[] = {
    {"pi", std::numbers::pi}, {"_pi", 3.141592653589}, {"_e", std::numbers::e}};

// Nested parameters and inlined expressions; the parser recurses once per
// level. Circles of .param are reported by the netlist before this.
constexpr int kMaxDepth = 256;

// The instructions one expression may compile into. Calls of .func are
// compiled in place, so a function that calls another twice with other
// arguments doubles its size at each level; past this bound the
// expression is refused instead of filling the memory.
constexpr std::size_t kMaxInstructions = 100000;

// The slope of a table's segment at x; 0 outside, where it is held.
double tableSlope(const Table& table, double x) {
  const auto& p = table.points;
  for (std::size_t k = 1; k < p.size(); ++k)
    if (x >= p[k - 1].first && x < p[k].first) return (p[k].second - p[k - 1].second) / (p[k].first - p[k - 1].first);
  return 0.0;
}

// The value of an instruction other than Input, whose arguments are in
// the slots v. Each case reads only the arguments it has.
[[gnu::always_inline]] inline double apply(const CircuitExpression::Instruction& in, const double* v, double time) {
  switch (in.op) {
    case Op::Constant: return in.constant;
    case Op::Time: return time;
    case Op::Kept: return *in.kept;
    case Op::Negate: return -v[in.a];
    case Op::Not: return v[in.a] == 0.0 ? 1.0 : 0.0;
    case Op::Add: return v[in.a] + v[in.b];
    case Op::Subtract: return v[in.a] - v[in.b];
    case Op::Multiply: return v[in.a] * v[in.b];
    case Op::Divide: return v[in.a] / v[in.b];
    case Op::Power: return std::pow(v[in.a], v[in.b]);
    case Op::Less: return v[in.a] < v[in.b];
    case Op::LessEqual: return v[in.a] <= v[in.b];
    case Op::Greater: return v[in.a] > v[in.b];
    case Op::GreaterEqual: return v[in.a] >= v[in.b];
    case Op::Equal: return v[in.a] == v[in.b];
    case Op::NotEqual: return v[in.a] != v[in.b];
    case Op::And: return v[in.a] != 0.0 && v[in.b] != 0.0;
    case Op::Or: return v[in.a] != 0.0 || v[in.b] != 0.0;
    case Op::Select: return v[in.a] != 0.0 ? v[in.b] : v[in.c];
    case Op::Sin: return std::sin(v[in.a]);
    case Op::Cos: return std::cos(v[in.a]);
    case Op::Tan: return std::tan(v[in.a]);
    case Op::Asin: return std::asin(v[in.a]);
    case Op::Acos: return std::acos(v[in.a]);
    case Op::Atan: return std::atan(v[in.a]);
    case Op::Sinh: return std::sinh(v[in.a]);
    case Op::Cosh: return std::cosh(v[in.a]);
    case Op::Tanh: return std::tanh(v[in.a]);
    // asinh, acosh, atanh and log2 by the formulas that have always
    // given their values here.
    case Op::Asinh: return std::log(v[in.a] + std::sqrt(v[in.a] * v[in.a] + 1.0));
    case Op::Acosh: return std::log(v[in.a] + std::sqrt(v[in.a] * v[in.a] - 1.0));
    case Op::Atanh: return 0.5 * std::log((1.0 + v[in.a]) / (1.0 - v[in.a]));
    case Op::Exp: return std::exp(v[in.a]);
    case Op::Ln: return std::log(v[in.a]);
    case Op::Log10: return std::log10(v[in.a]);
    case Op::Log2: return std::log(v[in.a]) / std::numbers::ln2;
    case Op::Sqrt: return std::sqrt(v[in.a]);
    case Op::Abs: return std::fabs(v[in.a]);
    case Op::Sign: return v[in.a] > 0.0 ? 1.0 : v[in.a] < 0.0 ? -1.0 : 0.0;
    case Op::Step: return v[in.a] > 0.0 ? 1.0 : 0.0;
    case Op::Ramp: return v[in.a] > 0.0 ? v[in.a] : 0.0;
    case Op::Floor: return std::floor(v[in.a]);
    case Op::Ceil: return std::ceil(v[in.a]);
    case Op::Round: return std::round(v[in.a]);
    case Op::Rint: return std::floor(v[in.a] + 0.5);
    case Op::Min: return std::min(v[in.a], v[in.b]);
    case Op::Max: return std::max(v[in.a], v[in.b]);
    case Op::Atan2: return std::atan2(v[in.a], v[in.b]);
    case Op::Limit: return std::clamp(v[in.a], std::min(v[in.b], v[in.c]), std::max(v[in.b], v[in.c]));
    case Op::Table: return in.table->at(v[in.a]);
    case Op::Affine: return v[in.a] * in.constant + in.offset;
    case Op::Input: break;
  }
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
    if (auto function = expressions.functions_.find(word);
        function != expressions.functions_.end() && function->second.readsCircuit)
      return true;
    if (auto found = expressions.dynamicByName_.find(word);
        found != expressions.dynamicByName_.end() && expressions.dynamic_[static_cast<std::size_t>(found->second)]->expression < 0)
      return true;
    i = j;
  }
  return false;
}

// Recursive descent over the text, emitting the tape; every parse function
// returns the slot of its value. A circuit expression inlines the
// parameters of time it uses; an expression compiled for Expressions
// (`plain_` set) reads them, and x, from where Expressions keeps them, and
// reads no circuit quantity.
class ExpressionCompiler {
 public:
  ExpressionCompiler(CircuitExpression& target, const Expressions& expressions, CircuitResolver* resolver,
                     Expressions::Compiled* plain = nullptr)
      : target_(target), expressions_(expressions), resolver_(resolver), plain_(plain) {}

  // The slots of a .func's arguments, by lower-case name.
  using Bindings = std::map<std::string, int>;

  // `bindings`: the arguments a function's body sees; none elsewhere.
  int compile(const std::string& text, bool top, int depth, const Bindings* bindings = nullptr) {
    if (depth > kMaxDepth) throw ExpressionError("parameters, sources or .func calls nest more than " + std::to_string(kMaxDepth) + " deep or refer to each other in a circle", -1);
    const std::string savedText = text_;
    const std::size_t savedPosition = position_;
    const bool savedTop = top_;
    const int savedDepth = depth_;
    const int savedNesting = nesting_;
    const Bindings* savedBindings = bindings_;
    text_ = text;
    position_ = 0;
    top_ = top;
    depth_ = depth;
    nesting_ = 0;
    bindings_ = bindings;
    const int result = ternary();
    skipBlanks();
    if (position_ < text_.size()) unexpected();
    text_ = savedText;
    position_ = savedPosition;
    top_ = savedTop;
    depth_ = savedDepth;
    nesting_ = savedNesting;
    bindings_ = savedBindings;
    return result;
  }

  int constantSlot(double value) { return emit(Op::Constant, -1, -1, -1, value); }

 private:
  [[noreturn]] void fail(const std::string& message, const std::string& unknownName = "") const {
    throw ExpressionError(message, top_ ? static_cast<int>(position_) : -1, unknownName);
  }
  // At the character that cannot stand where it is.
  [[noreturn]] void unexpected() {
    skipBlanks();
    if (position_ >= text_.size()) fail("Unexpected end of expression");
    // A comma outside a function's parentheses would otherwise read as a
    // separator of values: 1,5 is no number.
    if (text_[position_] == ',') fail("',' outside the parentheses of a function: a decimal mark here is '.'");
    fail("unexpected '" + std::string(1, text_[position_]) + "'");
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
    if (accept(token)) return;
    skipBlanks();
    if (position_ >= text_.size() || text_[position_] == ',') unexpected();
    fail(std::string("expected '") + token + "'");
  }
  // An instruction whose arguments are all constants is its value; time
  // and each kept value are read into one slot however often they are
  // named.
  int emit(Op op, int a = -1, int b = -1, int c = -1, double constant = 0.0, const Table* table = nullptr,
           const double* kept = nullptr) {
    auto& tape = target_.tape_;
    if (tape.size() >= kMaxInstructions)
      fail("the expression compiles into more than " + std::to_string(kMaxInstructions) +
           " operations (.func calls that nest with other arguments at each level?)");
    auto isConstant = [&](int slot) { return slot < 0 || tape[static_cast<std::size_t>(slot)].op == Op::Constant; };
    if (op != Op::Constant && op != Op::Time && op != Op::Input && op != Op::Kept && isConstant(a) && isConstant(b) &&
        isConstant(c)) {
      auto at = [&](int slot) { return slot < 0 ? 0.0 : tape[static_cast<std::size_t>(slot)].constant; };
      const double arguments[3] = {at(a), at(b), at(c)};
      return emit(Op::Constant, -1, -1, -1, apply({op, 0, 1, 2, 0.0, 0.0, table}, arguments, 0.0));
    }
    if (plain_ != nullptr)
      if (const int folded = affine(op, a, b); folded >= 0) return folded;
    if (op == Op::Time && timeSlot_ >= 0) return timeSlot_;
    if (op == Op::Kept)
      if (auto found = keptSlots_.find(kept); found != keptSlots_.end()) return found->second;
    CircuitExpression::Instruction instruction{op, a, b, c, constant, 0.0, table, kept};
    tape.push_back(instruction);
    const int slot = static_cast<int>(tape.size() - 1);
    if (op == Op::Time) timeSlot_ = slot;
    if (op == Op::Kept) keptSlots_.emplace(kept, slot);
    return slot;
  }

  // A plain expression reads a sum, difference or product of one variable
  // (time, x or a parameter of time) and constants as one instruction
  // k * variable + m, and small whole powers of a variable as products,
  // folded in the order muparser's bytecode folded them: the values that
  // netlists have had keep their last digits. -1 where nothing folds.
  int affine(Op op, int a, int b) {
    if (a < 0 || b < 0) return -1;
    auto& tape = target_.tape_;
    enum class Kind { Value, Variable, Affine, Other };
    struct Form {
      Kind kind;
      int variable;  // slot
      double k, m;   // k * variable + m
    };
    auto form = [&](int slot) -> Form {
      const auto& in = tape[static_cast<std::size_t>(slot)];
      if (in.op == Op::Constant) return {Kind::Value, -1, 0.0, in.constant};
      if (in.op == Op::Time || in.op == Op::Kept) return {Kind::Variable, slot, 1.0, 0.0};
      if (in.op == Op::Affine) return {Kind::Affine, in.a, in.constant, in.offset};
      return {Kind::Other, -1, 0.0, 0.0};
    };
    const Form l = form(a), r = form(b);
    auto make = [&](int variable, double k, double m) {
      tape.push_back({Op::Affine, variable, -1, -1, k, m});
      return static_cast<int>(tape.size() - 1);
    };
    const bool sameVariable = l.variable >= 0 && l.variable == r.variable;
    const bool valueAndOther = (l.kind == Kind::Value) != (r.kind == Kind::Value);
    const int variable = l.variable >= 0 ? l.variable : r.variable;
    switch (op) {
      case Op::Add:
      case Op::Subtract: {
        if (!((valueAndOther && (l.kind != Kind::Other && r.kind != Kind::Other)) || sameVariable)) return -1;
        const double sign = op == Op::Subtract ? -1.0 : 1.0;
        return make(variable, l.k + sign * r.k, l.m + sign * r.m);
      }
      case Op::Multiply:
        if ((l.kind == Kind::Variable && r.kind == Kind::Value) || (l.kind == Kind::Value && r.kind == Kind::Variable))
          return make(variable, l.m + r.m, 0.0);
        if (r.kind == Kind::Value && l.kind == Kind::Affine) return make(variable, l.k * r.m, l.m * r.m);
        if (l.kind == Kind::Value && r.kind == Kind::Affine) return make(variable, r.k * l.m, r.m * l.m);
        return -1;
      case Op::Divide:
        if (l.kind == Kind::Affine && r.kind == Kind::Value && r.m != 0.0) return make(variable, l.k / r.m, l.m / r.m);
        return -1;
      case Op::Power: {
        if (l.kind != Kind::Variable || r.kind != Kind::Value) return -1;
        if (r.m == 0.0) return emit(Op::Constant, -1, -1, -1, 1.0);
        if (r.m == 1.0) return a;
        if (r.m != 2.0 && r.m != 3.0 && r.m != 4.0) return -1;
        int product = a;
        for (int k = 1; k < static_cast<int>(r.m); ++k) {
          tape.push_back({Op::Multiply, product, a});
          product = static_cast<int>(tape.size() - 1);
        }
        return product;
      }
      default:
        return -1;
    }
  }

  // Every parenthesis and argument list passes here; the recursion keeps
  // within the stack by a bound on their nesting.
  int ternary() {
    if (++nesting_ > kMaxDepth) fail("parentheses nest more than " + std::to_string(kMaxDepth) + " deep");
    const int condition = logicalOr();
    int result = condition;
    if (accept("?")) {
      const int yes = ternary();
      expect(":");
      const int no = ternary();
      result = emit(Op::Select, condition, yes, no);
    }
    --nesting_;
    return result;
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
  // A chain of signs or powers (- - - 1, 2^2^2) recurses here without
  // passing ternary(), so it counts towards the same bound.
  int unary() {
    if (++nesting_ > kMaxDepth) fail("operators nest more than " + std::to_string(kMaxDepth) + " deep");
    int result;
    if (accept("-")) result = emit(Op::Negate, unary());
    else if (accept("+")) result = unary();
    else if (accept("!")) result = emit(Op::Not, unary());
    else result = power(primary());
    --nesting_;
    return result;
  }

  // Letters, digits and '_' from the present position, folded to lower
  // case: the one place where a name's case is folded.
  std::string identifier() {
    const std::size_t start = position_;
    while (position_ < text_.size() && isIdentifierChar(text_[position_])) ++position_;
    return toLower(text_.substr(start, position_ - start));
  }

  int primary() {
    skipBlanks();
    if (position_ >= text_.size()) unexpected();
    const char c = text_[position_];
    if (accept("(")) {
      const int inner = ternary();
      expect(")");
      return inner;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return number();
    if (!isIdentifierStart(c)) unexpected();
    const std::size_t start = position_;
    const std::string name = identifier();
    if (position_ + 1 < text_.size() && text_[position_] == '.' && isIdentifierStart(text_[position_ + 1])) {
      if (plain_ != nullptr) return unknownParameter(name, start);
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
        return resolver_->instanceQuantity(toUpper(instance), text_.substr(outputStart, position_ - outputStart));
      });
    }
    skipBlanks();
    const bool call = position_ < text_.size() && text_[position_] == '(';
    if (!call && bindings_ != nullptr)
      if (auto bound = bindings_->find(name); bound != bindings_->end()) return bound->second;
    if (call && plain_ == nullptr && (name == "v" || name == "i")) return circuitQuantity(name == "v", start);
    if (call) return function(name, start);
    if (name == "time") {
      if (plain_ != nullptr) plain_->dynamic = true;
      return emit(Op::Time);
    }
    if (name == "x" && plain_ != nullptr) {
      plain_->dynamic = true;
      return emit(Op::Kept, -1, -1, -1, 0.0, nullptr, &expressions_.argument_);
    }
    if (resolver_ != nullptr)
      if (const double* kept = resolver_->variable(name)) return emit(Op::Kept, -1, -1, -1, 0.0, nullptr, kept);
    for (const auto& [constantName, value] : kConstants)
      if (name == constantName) return emit(Op::Constant, -1, -1, -1, value);
    if (auto found = expressions_.parameters_.find(name); found != expressions_.parameters_.end())
      return emit(Op::Constant, -1, -1, -1, found->second);
    if (auto found = expressions_.dynamicByName_.find(name); found != expressions_.dynamicByName_.end()) {
      const Expressions::Dynamic& slot = *expressions_.dynamic_[static_cast<std::size_t>(found->second)];
      if (plain_ == nullptr) return parameterAt(name, slot.text, start);
      if (slot.expression < 0) {
        position_ = start;
        fail("'" + toUpper(name) + "' reads the circuit: a value known before the run is needed here");
      }
      auto& uses = plain_->dynamicUses;
      if (std::find(uses.begin(), uses.end(), found->second) == uses.end()) uses.push_back(found->second);
      plain_->dynamic = true;
      return emit(Op::Kept, -1, -1, -1, 0.0, nullptr, &slot.value);
    }
    position_ = start;
    if (expressions_.tables_.count(name) != 0)
      fail("'" + toUpper(name) + "' is a table: write " + toUpper(name) + "(argument)");
    return unknownParameter(name, start);
  }

  [[noreturn]] int unknownParameter(const std::string& name, std::size_t start) {
    position_ = start;
    fail("unknown parameter '" + toUpper(name) + "'", toUpper(name));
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
      const std::string written = text_.substr(start, position_ - start);
      position_ = start;
      fail("'" + written + "' is not a number");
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
      return input(start, [&] { return resolver_->current(names[0]); });
    }
    if (names.size() > 2) fail("V() takes one or two nodes");
    const int first = input(start, [&] { return resolver_->voltage(names[0]); });
    if (names.size() == 1) return first;
    return emit(Op::Subtract, first, input(start, [&] { return resolver_->voltage(names[1]); }));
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
    auto fail = [&](const std::string& message, const std::string& unknownName = "") {
      position_ = start;
      this->fail(message, unknownName);
    };
    if (auto user = expressions_.functions_.find(name); user != expressions_.functions_.end())
      return call(name, user->second, start);
    const Table* table = nullptr;
    if (auto found = expressions_.tables_.find(name); found != expressions_.tables_.end()) table = found->second.get();
    const Function* known = nullptr;
    for (const auto& f : kFunctions)
      if (name == f.name) known = &f;
    if (table == nullptr && known == nullptr) fail("unknown function '" + toUpper(name) + "'", toUpper(name));
    const std::vector<int> arguments = argumentList();
    const int wanted = table != nullptr ? 1 : known->arguments;
    if (wanted < 0 && arguments.empty()) fail(name + "() takes one argument or more");
    if (wanted >= 0 && arguments.size() != static_cast<std::size_t>(wanted))
      fail(name + "() takes " + std::to_string(wanted) + " argument" + (wanted == 1 ? "" : "s"));
    if (table != nullptr) return emit(Op::Table, arguments[0], -1, -1, 0.0, table);
    if (wanted < 0) {
      // sum and avg add from 0 and min and max compare from the first
      // argument, in the order that earlier versions rounded in.
      const bool adds = known->op == Op::Add;
      int result = adds ? emit(Op::Constant) : arguments[0];
      for (std::size_t k = adds ? 0 : 1; k < arguments.size(); ++k) result = emit(known->op, result, arguments[k]);
      if (name == "avg")
        result = emit(Op::Divide, result, emit(Op::Constant, -1, -1, -1, static_cast<double>(arguments.size())));
      return result;
    }
    auto argument = [&](std::size_t k) { return k < arguments.size() ? arguments[k] : -1; };
    return emit(known->op, argument(0), argument(1), argument(2));
  }

  // (a, b, ...) after a function's name: the slots of the arguments.
  std::vector<int> argumentList() {
    expect("(");
    std::vector<int> arguments;
    if (!accept(")")) {
      do arguments.push_back(ternary());
      while (accept(","));
      expect(")");
    }
    return arguments;
  }

  // A .func call: its body compiled with the arguments' slots bound to its
  // argument names. A second call with the same arguments (the same slots,
  // or constants of the same values) reads the first one's slot, so a
  // function that calls another twice alike costs one body per level.
  int call(const std::string& name, const Expressions::Function& function, std::size_t start) {
    const std::vector<int> arguments = argumentList();
    if (arguments.size() != function.arguments.size()) {
      position_ = start;
      fail(toUpper(name) + "() takes " + std::to_string(function.arguments.size()) + " argument" +
           (function.arguments.size() == 1 ? "" : "s"));
    }
    std::string key = name;
    Bindings bindings;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
      const auto& in = target_.tape_[static_cast<std::size_t>(arguments[k])];
      char text[40];
      if (in.op == Op::Constant)
        std::snprintf(text, sizeof text, ",=%a", in.constant);
      else
        std::snprintf(text, sizeof text, ",%d", arguments[k]);
      key += text;
      bindings[function.arguments[k]] = arguments[k];
    }
    if (auto found = callSlots_.find(key); found != callSlots_.end()) return found->second;
    int slot;
    try {
      slot = compile(function.body, false, depth_ + 1, &bindings);
    } catch (const ExpressionError& error) {
      position_ = start;
      const std::string message = error.what();
      // The innermost function names the place; the callers add nothing.
      fail(message.rfind("in .func ", 0) == 0 ? message : "in .func " + toUpper(name) + ": " + message,
           error.unknownName);
    }
    callSlots_.emplace(std::move(key), slot);
    return slot;
  }

  CircuitExpression& target_;
  const Expressions& expressions_;
  CircuitResolver* resolver_;
  Expressions::Compiled* plain_;
  std::map<std::string, int> parameterSlots_;  // lower-case name -> slot of its value
  int timeSlot_ = -1;
  std::map<const double*, int> keptSlots_;
  std::map<std::string, int> callSlots_;  // .func calls by name and arguments
  const Bindings* bindings_ = nullptr;
  int nesting_ = 0;
  std::string text_;
  std::size_t position_ = 0;
  bool top_ = true;
  int depth_ = 0;
};

bool isBuiltInFunction(const std::string& folded) {
  for (const auto& [name, value] : kConstants)
    if (folded == name) return true;
  for (const auto& f : kFunctions)
    if (folded == f.name) return true;
  return false;
}

bool isReservedName(const std::string& folded) {
  for (const auto& [name, value] : kConstants)
    if (folded == name) return true;
  for (const auto& f : kFunctions)
    if (f.reserved && folded == f.name) return true;
  return false;
}

CircuitExpression::CircuitExpression(const std::string& text, const Expressions& expressions,
                                     CircuitResolver& resolver) {
  ExpressionCompiler compiler(*this, expressions, &resolver);
  compiler.compile(text, true, 0);
  finish();
}

// An expression that reads no circuit, compiled next to the compiler it
// shares with circuit expressions.
void Expressions::compileFunctionBody(Compiled& compiled, const std::string& body,
                                      const std::map<std::string, double>& arguments) const {
  ExpressionCompiler compiler(*compiled.tape, *this, nullptr, &compiled);
  ExpressionCompiler::Bindings bindings;
  for (const auto& [name, value] : arguments) bindings[name] = compiler.constantSlot(value);
  compiler.compile(body, true, 0, &bindings);
}

Expressions::Compiled Expressions::build(const std::string& text) {
  Compiled compiled;
  compiled.tape.reset(new CircuitExpression());
  ExpressionCompiler compiler(*compiled.tape, *this, nullptr, &compiled);
  compiler.compile(text, true, 0);
  compiled.tape->finish();
  return compiled;
}

// Drops the instructions that folding left unread and moves the constants
// to the front, where their slots are set once: an evaluation starts after
// them. Then places every input's unknowns.
void CircuitExpression::finish() {
  std::vector<char> live(tape_.size(), 0);
  live.back() = 1;
  for (std::size_t i = tape_.size(); i-- > 0;) {
    if (!live[i]) continue;
    for (const int argument : {tape_[i].a, tape_[i].b, tape_[i].c})
      if (argument >= 0) live[static_cast<std::size_t>(argument)] = 1;
  }
  std::vector<int> place(tape_.size(), -1);
  std::vector<Instruction> ordered;
  for (const bool constants : {true, false}) {
    for (std::size_t i = 0; i < tape_.size(); ++i) {
      if (!live[i] || (tape_[i].op == Op::Constant) != constants) continue;
      Instruction in = tape_[i];
      for (int* argument : {&in.a, &in.b, &in.c})
        if (*argument >= 0) *argument = place[static_cast<std::size_t>(*argument)];
      place[i] = static_cast<int>(ordered.size());
      ordered.push_back(in);
    }
    if (constants) constants_ = ordered.size();
  }
  // The result stays last: a constant result is the only instruction.
  tape_ = std::move(ordered);
  slots_.assign(tape_.size(), 0.0);
  for (std::size_t i = 0; i < constants_; ++i) slots_[i] = tape_[i].constant;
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

// Every value is evaluated at each call; the bounds are held locally, as
// the stores into the slots could otherwise alias them.
void CircuitExpression::forward(double time, const double* x) {
  double* const v = slots_.data();
  double* out = v + constants_;
  const Instruction* in = tape_.data() + constants_;
  const Instruction* const end = tape_.data() + tape_.size();
  for (; in != end; ++in, ++out) {
    if (in->op != Op::Input) {
      *out = apply(*in, v, time);
      continue;
    }
    const CircuitInput& input = inputs_[static_cast<std::size_t>(in->constant)];
    double r = 0.0;
    if (input.kept != nullptr) {
      r = *input.kept;
    } else {
      for (const auto& [unknown, coefficient] : input.terms) r += coefficient * x[unknown];
    }
    *out = r;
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
  // The constants at the front have no arguments to hand an adjoint on to.
  for (std::size_t i = tape_.size(); i-- > constants_;) {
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
      case Op::Asinh: d[in.a] += g / std::sqrt(a * a + 1.0); break;
      case Op::Acosh: d[in.a] += g / std::sqrt(a * a - 1.0); break;
      case Op::Atanh: d[in.a] += g / (1.0 - a * a); break;
      case Op::Exp: d[in.a] += g * r; break;
      case Op::Ln: d[in.a] += g / a; break;
      case Op::Log10: d[in.a] += g / (a * std::numbers::ln10); break;
      case Op::Log2: d[in.a] += g / (a * std::numbers::ln2); break;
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
      case Op::Affine: d[in.a] += g * in.constant; break;
      default: break;
    }
  }
  return v[tape_.size() - 1];
}

}  // namespace qsim
