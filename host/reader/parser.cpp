#include "netlist/netlist.h"

#include "component/number_parser.h"
#include "checks/structure_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>

#include "expressions/circuit_expression.h"
#include "kinds/element_kind.h"
#include "reader/device_lines.h"

namespace qsim {

namespace {

// Thrown where an error would only follow from one already reported.
struct FollowOnError {};

// Longest message line: a token of megabytes is cut by shown() where it is
// quoted, and whatever still comes out too long is cut here.
constexpr std::size_t kMessageLimit = 600;

std::string describe(const Location& where, const std::string& message) {
  std::string text =
      where.file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": error: " + message;
  if (text.size() > kMessageLimit) text = text.substr(0, kMessageLimit) + " [...]";
  return text;
}

std::string joinMessages(const std::vector<NetlistError>& errors) {
  std::string text;
  for (std::size_t k = 0; k < errors.size() && k < NetlistErrors::kListedErrors; ++k) {
    if (!text.empty()) text += '\n';
    text += errors[k].what();
  }
  if (errors.size() > NetlistErrors::kListedErrors)
    text += "\n... and " + std::to_string(errors.size() - NetlistErrors::kListedErrors) + " more errors";
  return text;
}

bool isSeparator(char c) { return c == '(' || c == ')' || c == ',' || c == '='; }

}  // namespace

std::vector<Token> tokenize(const std::string& line, const std::string& file, int lineNumber, std::size_t from) {
  std::vector<Token> tokens;
  std::size_t i = from;
  auto at = [&](std::size_t position) { return Location{file, lineNumber, static_cast<int>(position) + 1}; };
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ';') {
      break;
    } else if (isSeparator(c)) {
      tokens.push_back({std::string(1, c), at(i)});
      ++i;
    } else if (c == '{') {
      int depth = 0;
      std::size_t j = i;
      for (; j < line.size(); ++j) {
        if (line[j] == '{') ++depth;
        if (line[j] == '}' && --depth == 0) break;
      }
      if (j == line.size()) throw NetlistError(at(i), "expression without its closing '}'");
      tokens.push_back({line.substr(i, j - i + 1), at(i)});
      i = j + 1;
    } else if (c == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string::npos) throw NetlistError(at(i), "text without its closing '\"'");
      tokens.push_back({line.substr(i + 1, close - i - 1), at(i)});
      i = close + 1;
    } else {
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])) && !isSeparator(line[j]) &&
             line[j] != ';' && line[j] != '{' && line[j] != '"')
        ++j;
      tokens.push_back({line.substr(i, j - i), at(i)});
      i = j;
    }
  }
  return tokens;
}

namespace {

bool isExpression(const Token& token) { return token.text.size() >= 2 && token.text.front() == '{'; }

std::string expressionText(const Token& token) { return token.text.substr(1, token.text.size() - 2); }

class Parser final : public LineReader {
 public:
  Parser(Netlist& netlist, Expressions& expressions) : netlist_(netlist), expressions_(expressions) {}

  // .param and .table hold for the whole netlist wherever they stand and
  // may use each other in any order: they are collected first and defined
  // in the order of their dependencies.
  void collectDefinitions(const Line& line, std::vector<NetlistError>& errors);
  void defineAll(std::vector<NetlistError>& errors);
  void statement(const Line& line);

 private:
  struct Definition {
    Token name;
    Token value;                    // of a .param
    const Line* table = nullptr;    // of a .table
    std::vector<std::size_t> uses;  // other definitions its text names
    enum class State { New, Open, Done, Failed } state = State::New;
  };
  void defineParameter(const Definition& definition);
  void defineTable(const Definition& definition);
  std::vector<std::size_t> definitionOrder(std::vector<NetlistError>& errors);

  // Number, {constant expression} or .param name.
  double constant(const Token& token) override;
  // The error of an expression that starts `offset` characters into the token.
  NetlistError expressionError(const Token& token, int offset, const ExpressionError& error,
                               const std::string& prefix);
  double constant(const std::vector<Token>& tokens, std::size_t index, const Token& owner, const char* what);
  // The value tokens after NAME =, up to the next NAME = or the end.
  static std::size_t valueEnd(const std::vector<Token>& tokens, std::size_t from);
  static std::string joinedText(const std::vector<Token>& tokens, std::size_t from, std::size_t to);
  static Token joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to);
  void checkName(const Token& token);
  std::string node(const Token& token) override;

  void element(const std::vector<Token>& tokens);
  void source(Element& element, const std::vector<Token>& tokens, std::size_t from);
  void instance(const std::vector<Token>& tokens);
  void transient(const std::vector<Token>& tokens);
  void options(const std::vector<Token>& tokens);
  void save(const std::vector<Token>& tokens);

  Netlist& netlist_;
  Expressions& expressions_;
  std::set<std::string> names_;
  std::vector<Definition> definitions_;
  std::map<std::string, std::size_t> definitionByName_;  // lower case
};

NetlistError Parser::expressionError(const Token& token, int offset, const ExpressionError& error,
                                     const std::string& prefix) {
  if (!error.unknownName.empty()) {
    auto found = definitionByName_.find(toLower(error.unknownName));
    if (found != definitionByName_.end() && definitions_[found->second].state == Definition::State::Failed)
      throw FollowOnError{};
  }
  Location where = token.where;
  if (error.position >= 0) where.column += offset + error.position;
  std::string message = prefix + error.what();
  if (!error.unknownName.empty() && error.unknownName.size() <= 64) {
    std::vector<std::string> candidates = expressions_.parameterNames();
    for (const auto& definition : definitions_)
      if (definition.table != nullptr) candidates.push_back(toUpper(definition.name.text));
    const auto close = closeNames(error.unknownName, candidates);
    if (!close.empty()) {
      message += "; close names:";
      for (const auto& name : close) message += " " + name;
    }
  }
  return NetlistError(where, message);
}

double Parser::constant(const Token& token) {
  if (auto number = parseSpiceNumber(token.text)) return *number;
  const bool braced = isExpression(token);
  if (!braced && !Expressions::isValidName(token.text)) {
    if (!token.text.empty() && (std::isdigit(static_cast<unsigned char>(token.text[0])) || token.text[0] == '.'))
      throw NetlistError(token.where, "'" + shown(token.text) + "' is not a number");
    throw NetlistError(token.where, "'" + shown(token.text) + "' is neither a number nor a parameter name");
  }
  Expressions::Probe probe;
  try {
    probe = expressions_.probe(braced ? expressionText(token) : token.text);
  } catch (const ExpressionError& error) {
    throw expressionError(token, braced ? 1 : 0, error, braced ? "in expression: " : "");
  }
  if (probe.dynamic) throw NetlistError(token.where, "a constant is needed here, not a function of time");
  if (!std::isfinite(probe.value)) throw NetlistError(token.where, "the value is not a finite number");
  return probe.value;
}

double Parser::constant(const std::vector<Token>& tokens, std::size_t index, const Token& owner, const char* what) {
  if (index >= tokens.size()) {
    const Token& last = tokens.empty() ? owner : tokens.back();
    Location where = last.where;
    where.column += static_cast<int>(last.text.size());
    throw NetlistError(where, std::string("missing ") + what);
  }
  return constant(tokens[index]);
}

std::size_t Parser::valueEnd(const std::vector<Token>& tokens, std::size_t from) {
  std::size_t end = from;
  while (end < tokens.size() && !(end + 1 < tokens.size() && tokens[end + 1].text == "=" && end > from)) ++end;
  return end;
}

// The value tokens as one text, each at its column where they share a line,
// so that a column inside the text is a column of the netlist.
std::string Parser::joinedText(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) {
      const Token& previous = tokens[i - 1];
      const int end = previous.where.column + static_cast<int>(previous.text.size());
      const int gap = tokens[i].where.line == previous.where.line ? tokens[i].where.column - end : 1;
      text.append(static_cast<std::size_t>(std::max(gap, 0)), ' ');
    }
    text += tokens[i].text;
  }
  return text;
}

Token Parser::joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  Token result{joinedText(tokens, from, to), tokens[from].where};
  if (to - from > 1) result.text = "{" + result.text + "}";
  return result;
}

void Parser::checkName(const Token& token) {
  const std::string upper = toUpper(token.text);
  if (!names_.insert(upper).second) throw NetlistError(token.where, "'" + upper + "' is defined twice");
}

std::string Parser::node(const Token& token) {
  if (token.text.size() == 1 && isSeparator(token.text[0]))
    throw NetlistError(token.where, "a node name is expected here, not '" + token.text + "'");
  if (isExpression(token)) throw NetlistError(token.where, "a node name is expected here, not an expression");
  return toUpper(token.text);
}

void Parser::collectDefinitions(const Line& line, std::vector<NetlistError>& errors) {
  const auto& tokens = line.tokens;
  const bool isTable = toLower(tokens[0].text) == ".table";
  auto declare = [&](Definition definition) {
    const Token& name = definition.name;
    if (!Expressions::isValidName(name.text))
      throw NetlistError(name.where, "'" + shown(name.text) +
                                         "' is not a name: a name is letters, digits and '_', beginning with a letter "
                                         "or '_'");
    if (Expressions::isReserved(name.text))
      throw NetlistError(name.where, "'" + toUpper(name.text) +
                                         "' is reserved: time, x, pi and the functions of expressions are built in");
    const auto [found, fresh] = definitionByName_.emplace(toLower(name.text), definitions_.size());
    if (!fresh)
      throw NetlistError(name.where, "'" + toUpper(name.text) + "' is defined twice; first on line " +
                                         std::to_string(definitions_[found->second].name.where.line));
    definitions_.push_back(std::move(definition));
  };
  if (isTable) {
    if (tokens.size() < 2) throw NetlistError(tokens[0].where, ".table needs a name and points (x,y)");
    checkName(tokens[1]);
    declare({tokens[1], {}, &line, {}});
    return;
  }
  if (tokens.size() < 2) throw NetlistError(tokens[0].where, ".param needs NAME=VALUE");
  for (std::size_t i = 1; i < tokens.size();) {
    const Token& name = tokens[i];
    try {
      if (i + 1 >= tokens.size() || tokens[i + 1].text != "=") throw NetlistError(name.where, "expected NAME=VALUE");
      const std::size_t end = valueEnd(tokens, i + 2);
      if (end == i + 2) throw NetlistError(tokens[i + 1].where, "missing value after '='");
      declare({name, joined(tokens, i + 2, end), nullptr, {}});
      i = end;
    } catch (const NetlistError& error) {
      // The rest of the line cannot be split into NAME=VALUE reliably.
      errors.push_back(error);
      return;
    }
  }
}

// Definitions ordered so that each comes after those it uses; a circle is
// reported once, at the definition that closes it.
std::vector<std::size_t> Parser::definitionOrder(std::vector<NetlistError>& errors) {
  for (auto& definition : definitions_) {
    std::vector<std::string> texts;
    if (definition.table != nullptr) {
      for (std::size_t k = 2; k < definition.table->tokens.size(); ++k) texts.push_back(definition.table->tokens[k].text);
    } else {
      texts.push_back(definition.value.text);
    }
    for (const auto& text : texts) {
      const auto names = Expressions::namesIn(text);
      for (const auto* list : {&names.variables, &names.functions})
        for (const auto& name : *list) {
          auto found = definitionByName_.find(name);
          if (found != definitionByName_.end()) definition.uses.push_back(found->second);
        }
    }
  }
  using State = Definition::State;
  std::vector<std::size_t> order;
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // definition, next use
  for (std::size_t root = 0; root < definitions_.size(); ++root) {
    if (definitions_[root].state != State::New) continue;
    definitions_[root].state = State::Open;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [index, next] = stack.back();
      Definition& definition = definitions_[index];
      if (next < definition.uses.size()) {
        const std::size_t used = definition.uses[next++];
        Definition& other = definitions_[used];
        if (other.state == State::New) {
          other.state = State::Open;
          stack.emplace_back(used, 0);
        } else if (other.state == State::Open) {
          std::string circle;
          for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            circle = toUpper(definitions_[it->first].name.text) + (circle.empty() ? "" : " -> ") + circle;
            if (it->first == used) break;
          }
          errors.emplace_back(definition.name.where,
                              used == index ? "'" + toUpper(definition.name.text) + "' is defined by itself"
                                            : "definitions in a circle: " + circle + " -> " +
                                                  toUpper(other.name.text));
          definition.state = State::Failed;
        }
        continue;
      }
      if (definition.state == State::Open) definition.state = State::Done;
      order.push_back(index);
      stack.pop_back();
    }
  }
  return order;
}

void Parser::defineAll(std::vector<NetlistError>& errors) {
  using State = Definition::State;
  for (const std::size_t index : definitionOrder(errors)) {
    Definition& definition = definitions_[index];
    if (definition.state == State::Failed) continue;
    // What follows from an earlier error is reported once that one is fixed.
    const bool usesFailed = std::any_of(definition.uses.begin(), definition.uses.end(),
                                        [&](std::size_t used) { return definitions_[used].state == State::Failed; });
    if (usesFailed) {
      definition.state = State::Failed;
      continue;
    }
    try {
      if (definition.table != nullptr) {
        defineTable(definition);
      } else {
        defineParameter(definition);
      }
    } catch (const NetlistError& error) {
      errors.push_back(error);
      definition.state = State::Failed;
    } catch (const FollowOnError&) {
      definition.state = State::Failed;
    }
  }
}

void Parser::defineParameter(const Definition& definition) {
  const Token& value = definition.value;
  if (auto number = parseSpiceNumber(value.text)) {
    expressions_.defineParameter(definition.name.text, *number);
    return;
  }
  const bool braced = isExpression(value);
  const std::string text = braced ? expressionText(value) : value.text;
  // Compiled into each expression of the circuit that uses it.
  if (readsCircuit(text, expressions_)) {
    expressions_.defineCircuitParameter(definition.name.text, text);
    return;
  }
  try {
    if (expressions_.probe(text).dynamic) {
      expressions_.defineDynamicParameter(definition.name.text, text);
      return;
    }
  } catch (const ExpressionError& error) {
    throw expressionError(value, braced ? 1 : 0, error, braced ? "in expression: " : "");
  }
  expressions_.defineParameter(definition.name.text, constant(value));
}

void Parser::defineTable(const Definition& definition) {
  const auto& tokens = definition.table->tokens;
  Table table;
  table.name = toUpper(definition.name.text);
  std::vector<double> numbers;
  std::vector<Location> places;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::string& text = tokens[i].text;
    if (text == "(" || text == ")" || text == ",") continue;
    numbers.push_back(constant(tokens[i]));
    places.push_back(tokens[i].where);
  }
  if (numbers.size() < 2 || numbers.size() % 2 != 0)
    throw NetlistError(tokens[1].where, "a table needs pairs (x,y), at least one");
  for (std::size_t k = 0; k < numbers.size(); k += 2) {
    if (k > 0 && numbers[k] <= numbers[k - 2])
      throw NetlistError(places[k], "the x values of a table must increase");
    table.points.emplace_back(numbers[k], numbers[k + 1]);
  }
  expressions_.defineTable(std::move(table));
}

void Parser::statement(const Line& line) {
  const auto& tokens = line.tokens;
  const std::string keyword = toLower(tokens[0].text);
  if (keyword[0] != '.') {
    element(tokens);
  } else if (keyword == ".param" || keyword == ".table" || keyword == ".end") {
    // .param and .table were read in the first pass.
  } else if (keyword == ".tran") {
    transient(tokens);
  } else if (keyword == ".options" || keyword == ".option") {
    options(tokens);
  } else if (keyword == ".save") {
    save(tokens);
  } else if (keyword == ".model") {
    readModel(tokens, *this, netlist_);
  } else if (keyword == ".plugin") {
    if (tokens.size() != 3) throw NetlistError(tokens[0].where, ".plugin needs a model name and a library path");
    const std::string model = toUpper(tokens[1].text);
    if (netlist_.plugins.count(model) != 0) throw NetlistError(tokens[1].where, "model '" + model + "' is defined twice");
    netlist_.plugins[model] = tokens[2];
  } else {
    std::string message = "unknown directive '" + tokens[0].text + "'";
    const auto close = closeNames(keyword, {".param", ".table", ".tran", ".options", ".save", ".model", ".plugin", ".end"});
    if (!close.empty()) message += "; close names: " + close.front();
    throw NetlistError(tokens[0].where, message);
  }
}

void Parser::element(const std::vector<Token>& tokens) {
  const Token& nameToken = tokens[0];
  // Inside an expanded subcircuit the name is a path (X1.X2.R5): its last part gives the kind.
  const std::size_t local = nameToken.text.rfind('.') == std::string::npos ? 0 : nameToken.text.rfind('.') + 1;
  const ElementKind* kind = elementKind(nameToken.text.substr(local));
  if (kind != nullptr && kind->syntax == Syntax::Instance) {
    instance(tokens);
    return;
  }
  if (kind == nullptr)
    throw NetlistError(nameToken.where,
                       "unknown element '" + nameToken.text + "' (names begin with " + elementLetters() + ")");
  checkName(nameToken);
  if (tokens.size() < 3) {
    Location where = tokens.back().where;
    where.column += static_cast<int>(tokens.back().text.size());
    throw NetlistError(where, "missing node");
  }
  Element element;
  element.kind = kind;
  element.role = kind->role;
  element.name = toUpper(nameToken.text);
  element.where = nameToken.where;
  element.node1 = node(tokens[1]);
  element.node2 = node(tokens[2]);
  element.node1Where = tokens[1].where;
  element.node2Where = tokens[2].where;
  if (kind->syntax == Syntax::Waveform) {
    source(element, tokens, 3);
  } else if (kind->syntax != Syntax::Value) {
    readDeviceLine(tokens, *this, element);
  } else {
    const char* what = kind->quantity;
    element.value = constant(tokens, 3, nameToken, what);
    if (element.value <= 0.0 || !std::isfinite(element.value))
      throw NetlistError(tokens[3].where, std::string("the ") + what + " must be positive");
    std::size_t i = 4;
    if (i < tokens.size()) {
      if (kind->initialCondition && toLower(tokens[i].text) == "ic" && i + 2 < tokens.size() + 0 &&
          tokens[i + 1].text == "=") {
        element.initial = constant(tokens, i + 2, nameToken, "initial value");
        i += 3;
      }
      if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
    }
  }
  netlist_.elements.push_back(std::move(element));
}

void Parser::source(Element& element, const std::vector<Token>& tokens, std::size_t i) {
  Waveform& wave = element.waveform;
  const Token& owner = tokens[0];
  if (i < tokens.size() && toLower(tokens[i].text) == "dc") ++i;
  if (i >= tokens.size()) {
    constant(tokens, i, owner, "source value");
  }
  const std::string kind = toLower(tokens[i].text);
  if ((kind == "sin" || kind == "pwl" || kind == "pulse") && i + 1 < tokens.size() && tokens[i + 1].text == "(") {
    std::size_t close = i + 2;
    while (close < tokens.size() && tokens[close].text != ")") ++close;
    if (close == tokens.size()) throw NetlistError(tokens[i + 1].where, "'(' without its ')'");
    std::vector<Token> args;
    for (std::size_t k = i + 2; k < close; ++k)
      if (tokens[k].text != ",") args.push_back(tokens[k]);
    std::vector<double> values;
    for (const auto& arg : args) values.push_back(constant(arg));
    if (kind == "pulse") {
      readPulse(values, tokens[i], wave);
    } else if (kind == "sin") {
      if (values.size() < 3 || values.size() > 6)
        throw NetlistError(tokens[i].where, "SIN needs VO VA FREQ [TD [THETA [PHASE]]]");
      wave.kind = Waveform::Kind::Sin;
      wave.offset = values[0];
      wave.amplitude = values[1];
      wave.frequency = values[2];
      if (values.size() > 3) wave.delay = values[3];
      if (values.size() > 4) wave.damping = values[4];
      if (values.size() > 5) wave.phaseDegrees = values[5];
    } else {
      if (values.size() < 2 || values.size() % 2 != 0)
        throw NetlistError(tokens[i].where, "PWL needs pairs of time and value");
      wave.kind = Waveform::Kind::Pwl;
      for (std::size_t k = 0; k < values.size(); k += 2) {
        if (k > 0 && values[k] < values[k - 2])
          throw NetlistError(args[k].where, "the times of a PWL must not decrease");
        wave.pwl.emplace_back(values[k], values[k + 1]);
      }
    }
    i = close + 1;
    if (kind == "pwl") i = readPwlOptions(tokens, i, *this, wave);
  } else if (isExpression(tokens[i]) && readsCircuit(expressionText(tokens[i]), expressions_)) {
    wave.kind = Waveform::Kind::Expression;
    wave.circuitExpression = {expressionText(tokens[i]), tokens[i].where};
    ++wave.circuitExpression.where.column;
    ++i;
  } else if (isExpression(tokens[i])) {
    wave.kind = Waveform::Kind::Expression;
    try {
      wave.expression = expressions_.compile(expressionText(tokens[i]));
    } catch (const ExpressionError& error) {
      throw expressionError(tokens[i], 1, error, "in expression: ");
    }
    if (!std::isfinite(expressions_.evaluate(wave.expression, 0.0)))
      throw NetlistError(tokens[i].where, "the source's value is not a finite number at time 0");
    ++i;
  } else {
    wave.kind = Waveform::Kind::Dc;
    wave.dc = constant(tokens[i]);
    ++i;
  }
  if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
}

void Parser::instance(const std::vector<Token>& tokens) {
  Instance instance;
  instance.name = toUpper(tokens[0].text);
  instance.where = tokens[0].where;
  checkName(tokens[0]);
  std::size_t firstParameter = tokens.size();
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i)
    if (tokens[i + 1].text == "=") {
      firstParameter = i;
      break;
    }
  if (firstParameter < 3) {
    Location where = tokens.back().where;
    where.column += static_cast<int>(tokens.back().text.size());
    throw NetlistError(firstParameter < tokens.size() ? tokens[firstParameter].where : where,
                       "an instance needs its nodes and a model name");
  }
  for (std::size_t i = 1; i + 1 < firstParameter; ++i) instance.nodes.push_back({node(tokens[i]), tokens[i].where});
  instance.model = toUpper(tokens[firstParameter - 1].text);
  for (std::size_t i = firstParameter; i < tokens.size();) {
    if (i + 1 >= tokens.size() || tokens[i + 1].text != "=")
      throw NetlistError(tokens[i].where, "expected NAME=VALUE");
    const std::size_t end = valueEnd(tokens, i + 2);
    if (end == i + 2) throw NetlistError(tokens[i + 1].where, "missing value after '='");
    InstanceParameter parameter;
    parameter.name = toUpper(tokens[i].text);
    for (const auto& other : instance.parameters)
      if (other.name == parameter.name)
        throw NetlistError(tokens[i].where, "parameter '" + parameter.name + "' is given twice");
    const std::string raw = joinedText(tokens, i + 2, end);
    parameter.value = {raw, tokens[i + 2].where};
    // A number in SPICE notation, else a number as the plug-in reads one
    // (decimal comma, blanks, trailing sign: 0,02 is 0.02), else a name or
    // an expression, which must compile and have a finite value at time 0
    // now, so that a mistake is reported here and not in the middle of the run.
    const auto spice = end == i + 3 ? parseSpiceNumber(raw) : std::nullopt;
    const auto plugin = quorvel::ParseNumber(raw.c_str());
    if (spice || plugin.valid) {
      parameter.isNumber = true;
      parameter.number = spice ? *spice : plugin.value;
    } else {
      const bool braced = end == i + 3 && isExpression(tokens[i + 2]);
      const std::string text = braced ? expressionText(tokens[i + 2]) : raw;
      // A table name stays a name, and an expression that reads the circuit
      // is compiled when the circuit is built.
      if (expressions_.findTable(text) == nullptr && !readsCircuit(text, expressions_)) {
        Expressions::Probe probe;
        try {
          probe = expressions_.probe(text);
        } catch (const ExpressionError& error) {
          throw expressionError(parameter.value, braced ? 1 : 0, error, "in the value of " + parameter.name + ": ");
        }
        if (!std::isfinite(probe.value))
          throw NetlistError(parameter.value.where, "the value of " + parameter.name +
                                                        " is not a finite number at time 0");
      }
      parameter.value.text = text;
    }
    instance.parameters.push_back(std::move(parameter));
    i = end;
  }
  netlist_.instances.push_back(std::move(instance));
}

void Parser::transient(const std::vector<Token>& tokens) {
  if (netlist_.transient) throw NetlistError(tokens[0].where, ".tran is given twice");
  Transient tran;
  tran.where = tokens[0].where;
  std::vector<Token> args;
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (toLower(tokens[i].text) != "uic") args.push_back(tokens[i]);
  if (args.size() < 2 || args.size() > 4) throw NetlistError(tokens[0].where, ".tran needs TSTEP TSTOP [TSTART [TMAX]]");
  tran.step = constant(args[0]);
  tran.stop = constant(args[1]);
  if (args.size() > 2) tran.start = constant(args[2]);
  if (args.size() > 3) tran.maxStep = constant(args[3]);
  if (!(tran.step > 0.0)) throw NetlistError(args[0].where, "TSTEP must be positive");
  if (!(tran.stop > 0.0)) throw NetlistError(args[1].where, "TSTOP must be positive");
  if (tran.start < 0.0 || tran.start >= tran.stop)
    throw NetlistError(args[2].where, "TSTART must lie in [0, TSTOP)");
  if (args.size() > 3 && !(tran.maxStep > 0.0)) throw NetlistError(args[3].where, "TMAX must be positive");
  netlist_.transient = tran;
}

void Parser::options(const std::vector<Token>& tokens) {
  static const std::vector<std::string> known = {"reltol", "abstol", "vntol", "hmin", "trtol", "maxnewton", "method", "eventtol"};
  Options& options = netlist_.options;
  for (std::size_t i = 1; i < tokens.size(); i += 3) {
    const std::string key = toLower(tokens[i].text);
    if (i + 2 >= tokens.size() + 0 || tokens[i + 1].text != "=") {
      if (i + 1 < tokens.size() && tokens[i + 1].text == "=") {
        Location where = tokens[i + 1].where;
        where.column += 1;
        throw NetlistError(where, "missing value after '='");
      }
      throw NetlistError(tokens[i].where, "expected NAME=VALUE");
    }
    const Token& value = tokens[i + 2];
    if (key == "method") {
      const std::string method = toLower(value.text);
      if (method == "trap" || method == "trapezoidal") {
        options.method = Options::Method::Trapezoidal;
      } else if (method == "gear" || method == "gear2") {
        options.method = Options::Method::Gear;
      } else {
        throw NetlistError(value.where, "method is trap or gear, not '" + shown(value.text) + "'");
      }
      continue;
    }
    // Range of each numeric option; maxnewton is a whole number.
    struct Range {
      const char* name;
      double low, high;  // low < value < high, or low <= value <= high for whole numbers
      bool whole;
    };
    static constexpr Range kRanges[] = {
        {"reltol", 0.0, 1.0, false}, {"abstol", 0.0, 1e30, false}, {"vntol", 0.0, 1e30, false},
        {"hmin", 0.0, 1e30, false},  {"trtol", 0.0, 1e30, false},  {"maxnewton", 2.0, 10000.0, true},
        {"eventtol", 0.0, 1e30, false},
    };
    const Range* range = nullptr;
    for (const auto& candidate : kRanges)
      if (key == candidate.name) range = &candidate;
    if (range == nullptr) {
      std::string message = "unknown option '" + shown(tokens[i].text) + "'";
      const auto close = key.size() <= 64 ? closeNames(key, known) : std::vector<std::string>{};
      if (!close.empty()) message += "; close names: " + close.front();
      throw NetlistError(tokens[i].where, message + " (known: reltol abstol vntol hmin trtol maxnewton method eventtol)");
    }
    const double number = constant(value);
    char limits[120];
    if (range->whole) {
      std::snprintf(limits, sizeof limits, "option %s must be a whole number from %g to %g", range->name, range->low,
                    range->high);
      if (!(number >= range->low && number <= range->high) || number != std::floor(number))
        throw NetlistError(value.where, limits);
    } else {
      std::snprintf(limits, sizeof limits, "option %s must be greater than %g and less than %g", range->name,
                    range->low, range->high);
      if (!(number > range->low && number < range->high)) throw NetlistError(value.where, limits);
    }
    if (key == "reltol") options.reltol = number;
    if (key == "abstol") options.abstol = number;
    if (key == "vntol") options.vntol = number;
    if (key == "hmin") {
      options.hmin = number;
      options.hminWhere = value.where;
    }
    if (key == "trtol") options.trtol = number;
    if (key == "eventtol") options.eventtol = number;
    if (key == "maxnewton") options.maxNewton = static_cast<int>(number);
  }
}

void Parser::save(const std::vector<Token>& tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string upper = toUpper(tokens[i].text);
    if ((upper == "V" || upper == "I") && i + 3 < tokens.size() + 0 && tokens[i + 1].text == "(" &&
        tokens[i + 3].text == ")") {
      netlist_.saves.push_back({upper + "(" + toUpper(tokens[i + 2].text) + ")", tokens[i].where});
      i += 3;
    } else if (tokens[i].text == "," ) {
      continue;
    } else if (upper.find('.') != std::string::npos) {
      // The output name keeps its case: the plug-in's names are matched
      // without regard to case later, against its own list.
      const auto dot = tokens[i].text.rfind('.');
      netlist_.saves.push_back({upper.substr(0, dot) + "." + tokens[i].text.substr(dot + 1), tokens[i].where});
    } else {
      throw NetlistError(tokens[i].where, "'" + tokens[i].text +
                                              "' is not a saved quantity: write V(node), I(source) or XNAME.OUTPUT");
    }
  }
}

}  // namespace

std::string shown(const std::string& text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return text;
  return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " characters)";
}

NetlistError::NetlistError(const Location& where, const std::string& message)
    : std::runtime_error(describe(where, message)), where(where) {}

NetlistErrors::NetlistErrors(std::vector<NetlistError> list)
    : std::runtime_error(joinMessages(list)), errors(std::move(list)) {}

std::vector<std::string> closeNames(const std::string& name, const std::vector<std::string>& candidates,
                                    std::size_t limit) {
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t above = row[j];
        const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                          std::tolower(static_cast<unsigned char>(b[j - 1]));
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  const std::size_t allowed = std::max<std::size_t>(2, name.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& candidate : candidates) {
    const std::size_t d = distance(name, candidate);
    const bool prefix = toLower(candidate).rfind(toLower(name), 0) == 0 && !name.empty();
    if (d <= allowed || prefix) ranked.emplace_back(prefix ? std::min(d, allowed) : d, candidate);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  for (const auto& [d, candidate] : ranked) {
    if (result.size() == limit) break;
    if (std::find(result.begin(), result.end(), candidate) == result.end()) result.push_back(candidate);
  }
  return result;
}

namespace {

// TMAX and hmin against each other and against the resolution of the time.
void checkSteps(const Netlist& netlist, std::vector<NetlistError>& errors) {
  const Transient& tran = *netlist.transient;
  const Options& options = netlist.options;
  const double floor = smallestUsableStep(tran.stop);
  const StepLimits limits = stepLimits(tran, options);
  char text[400];
  if (limits.maxStep < floor) {
    std::snprintf(text, sizeof text,
                  "the largest step, %.3g s, is below the resolution of the time at TSTOP = %.3g s: a step there "
                  "must be at least %.3g s to move the time by more than its last digits",
                  limits.maxStep, tran.stop, floor);
    errors.emplace_back(tran.where, text);
  } else if (options.hmin > 0.0 && options.hmin < floor) {
    std::snprintf(text, sizeof text,
                  "hmin = %.3g s is below the resolution of the time at TSTOP = %.3g s: a step there must be at "
                  "least %.3g s to move the time by more than its last digits",
                  options.hmin, tran.stop, floor);
    errors.emplace_back(options.hminWhere, text);
  } else if (options.hmin > limits.maxStep) {
    std::snprintf(text, sizeof text, "hmin = %.3g s is larger than the largest step of the run, %.3g s%s",
                  options.hmin, limits.maxStep, tran.maxStep > 0.0 ? " (TMAX)" : " (TSTEP or the span / 50)");
    errors.emplace_back(options.hminWhere, text);
  }
}

}  // namespace

double smallestUsableStep(double stop) {
  return std::max(64.0 * std::numeric_limits<double>::epsilon() * stop, 1e-280);
}

StepLimits stepLimits(const Transient& tran, const Options& options) {
  const double span = tran.stop - tran.start;
  const double maxStep = tran.maxStep > 0.0 ? tran.maxStep : std::min(tran.step, span / 50.0);
  const double hmin = options.hmin > 0.0 ? options.hmin : std::max(1e-9 * maxStep, smallestUsableStep(tran.stop));
  return {maxStep, hmin};
}

std::vector<Line> logicalLines(const std::string& text, const std::string& file, std::string* title,
                               std::vector<NetlistError>& errors, int& number) {
  // Logical lines: the first line is the title, '*' starts a comment line,
  // '+' continues the previous line, '.end' ends the netlist.
  // Lines end in LF, CRLF or CR alone.
  std::vector<Line> lines;
  std::string physical;
  number = 0;
  bool lastWasStatement = false;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    physical.assign(text, begin, end - begin);
    begin = end;
    if (begin < text.size() && text[begin] == '\r') ++begin;
    if (begin < text.size() && text[begin] == '\n' && (begin == end || text[begin - 1] == '\r')) ++begin;
    ++number;
    if (number == 1 && title != nullptr) {
      *title = physical;
      continue;
    }
    std::size_t first = physical.find_first_not_of(" \t");
    if (first == std::string::npos || physical[first] == '*') continue;
    try {
      if (physical[first] == '+') {
        if (!lastWasStatement) throw NetlistError({file, number, static_cast<int>(first) + 1}, "continuation line without a line to continue");
        auto more = tokenize(physical, file, number, first + 1);
        lines.back().tokens.insert(lines.back().tokens.end(), more.begin(), more.end());
        continue;
      }
      auto tokens = tokenize(physical, file, number, first);
      if (tokens.empty()) continue;
      if (toLower(tokens[0].text) == ".end") break;
      lines.push_back({std::move(tokens)});
      lastWasStatement = true;
    } catch (const NetlistError& error) {
      errors.push_back(error);
      lastWasStatement = false;
    }
  }
  return lines;
}

Netlist parseNetlist(const std::string& text, const std::string& file, Expressions& expressions) {
  Netlist netlist;
  netlist.file = file;
  std::vector<NetlistError> errors;
  int number = 0;
  std::vector<Line> lines = logicalLines(text, file, &netlist.title, errors, number);
  return parseLines(std::move(netlist), lines, expressions, std::move(errors), number);
}

Netlist parseLines(Netlist netlist, const std::vector<Line>& lines, Expressions& expressions,
                   std::vector<NetlistError> errors, int lastLine) {
  const std::string file = netlist.file;
  Parser parser(netlist, expressions);
  for (const auto& line : lines) {
    const std::string keyword = toLower(line.tokens[0].text);
    try {
      if (keyword == ".param" || keyword == ".table") parser.collectDefinitions(line, errors);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  }
  parser.defineAll(errors);
  for (const auto& line : lines) {
    try {
      parser.statement(line);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    } catch (const FollowOnError&) {
    }
  }
  pulseDefaults(netlist);
  if (errors.empty() && !netlist.transient)
    errors.emplace_back(Location{file, lastLine, 1}, "no .tran: the netlist needs .tran TSTEP TSTOP");
  if (errors.empty()) checkSteps(netlist, errors);
  if (errors.empty()) checkStructure(netlist, expressions, errors);
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  return netlist;
}

Netlist readNetlist(const std::string& path, Expressions& expressions) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw NetlistErrors({NetlistError({path, 0, 0}, std::string("cannot read the netlist: ") + std::strerror(errno))});
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parseNetlist(buffer.str(), path, expressions);
}

}  // namespace qsim
