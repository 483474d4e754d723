/*
 * Turns netlist text into a Netlist. logicalLines takes off the title, drops comments, joins '+'
 * continuations and splits each physical line with tokenize. parseLines then runs one Parser over
 * the logical lines twice: first only .param and .table, which fill the shared Expressions, then
 * every line through statement, which builds elements, instances, plug-in models, .tran, options
 * and saves. A failing line throws a NetlistError that is caught and collected, so the remaining
 * lines are still checked. All collected errors are then thrown together as one NetlistErrors.
 */
#include "netlist.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>

namespace qsim {

namespace {

// Builds the "file:line:column: error: message" text that NetlistError carries as its what().
std::string describe(const Location& where, const std::string& message) {
  return where.file + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": error: " + message;
}

// One message per line, newline-separated with no trailing newline; an empty list gives an empty
// string.
std::string joinMessages(const std::vector<NetlistError>& errors) {
  std::string text;
  for (const auto& error : errors) {
    if (!text.empty()) text += '\n';
    text += error.what();
  }
  return text;
}

// These four characters always form one-character tokens of their own, even with no space around
// them, so "V(a)" splits into V, (, a, ).
bool isSeparator(char c) { return c == '(' || c == ')' || c == ',' || c == '='; }

}  // namespace

// Columns in the tokens are absolute positions in `line`, not offsets from `from`, so continuation
// lines tokenized after their '+' keep their true columns.
std::vector<Token> tokenize(const std::string& line, const std::string& file, int lineNumber, std::size_t from) {
  std::vector<Token> tokens;
  std::size_t i = from;
  // Converts a 0-based index into a 1-based column: index 0 is column 1.
  auto at = [&](std::size_t position) { return Location{file, lineNumber, static_cast<int>(position) + 1}; };
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ';') {
      // ';' ends the line's tokens; everything after it is a comment.
      break;
    } else if (isSeparator(c)) {
      tokens.push_back({std::string(1, c), at(i)});
      ++i;
    } else if (c == '{') {
      // Braces may nest, so "{a*{b}}" is one token. The scan stops at the '}' that brings the
      // depth back to zero.
      int depth = 0;
      std::size_t j = i;
      for (; j < line.size(); ++j) {
        if (line[j] == '{') ++depth;
        if (line[j] == '}' && --depth == 0) break;
      }
      // The line ended while a brace was still open.
      if (j == line.size()) throw NetlistError(at(i), "expression without its closing '}'");
      // The token keeps both braces; isExpression and expressionText rely on them.
      tokens.push_back({line.substr(i, j - i + 1), at(i)});
      i = j + 1;
    } else if (c == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string::npos) throw NetlistError(at(i), "text without its closing '\"'");
      // A quoted text becomes one token with the quotes removed and spaces kept. "" gives an empty
      // token.
      tokens.push_back({line.substr(i + 1, close - i - 1), at(i)});
      i = close + 1;
    } else {
      std::size_t j = i;
      // A plain word also ends at ';', '{' or '"', so "1k;note" gives the token "1k", and "a{b}"
      // gives "a" followed by an expression token.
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

// An expression token is recognised only by its leading '{'; at least two characters are needed so
// that expressionText can strip both braces.
bool isExpression(const Token& token) { return token.text.size() >= 2 && token.text.front() == '{'; }

std::string expressionText(const Token& token) { return token.text.substr(1, token.text.size() - 2); }

// Reads logical lines into the Netlist it is given and compiles expressions and defines parameters
// and tables in the shared Expressions. Each method throws a NetlistError at the first problem in
// its line; parseLines catches and collects these.
class Parser {
 public:
  Parser(Netlist& netlist, Expressions& expressions) : netlist_(netlist), expressions_(expressions) {}

  void parameters(const Line& line);
  void table(const Line& line);
  void statement(const Line& line);
  // Unused by Parser itself; parseLines keeps its own list.
  std::vector<NetlistError> errors;

 private:
  // Number, {constant expression} or .param name.
  double constant(const Token& token);
  double constant(const std::vector<Token>& tokens, std::size_t index, const Token& owner, const char* what);
  // The value tokens after NAME =, up to the next NAME = or the end.
  static std::size_t valueEnd(const std::vector<Token>& tokens, std::size_t from);
  // Joins tokens [from, to) into one token at the place of the first. More than one token is
  // wrapped in braces so it reads as an expression: "2 * k" becomes "{2 * k}".
  static Token joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to);
  void checkName(const Token& token);
  std::string node(const Token& token);

  void element(const std::vector<Token>& tokens);
  void source(Element& element, const std::vector<Token>& tokens, std::size_t from);
  void instance(const std::vector<Token>& tokens);
  void transient(const std::vector<Token>& tokens);
  void options(const std::vector<Token>& tokens);
  void save(const std::vector<Token>& tokens);

  // Shared with the caller: parsed statements are stored straight into it.
  Netlist& netlist_;
  Expressions& expressions_;
  // Upper-cased names of tables, elements and instances. They share one namespace, so a table and
  // a resistor cannot both be called R1.
  std::set<std::string> names_;
};

double Parser::constant(const Token& token) {
  // A plain number is tried first, so "1k" never reaches the parameter lookup.
  if (auto number = parseSpiceNumber(token.text)) return *number;
  if (isExpression(token)) {
    const std::string text = expressionText(token);
    int id;
    try {
      id = expressions_.compile(text);
    } catch (const ExpressionError& error) {
      Location where = token.where;
      // The expression error's position counts from the text inside the braces; the 1 skips the
      // opening '{' so the column points at the offending character.
      if (error.position >= 0) where.column += 1 + error.position;
      throw NetlistError(where, "in expression: " + std::string(error.what()));
    }
    // A value needed once, at parse time, cannot depend on time.
    if (expressions_.usesTime(id)) throw NetlistError(token.where, "a constant is needed here, not a function of time");
    // Safe to evaluate at time 0 because the expression does not use time.
    const double value = expressions_.evaluate(id, 0.0);
    if (!std::isfinite(value)) throw NetlistError(token.where, "the expression has no finite value");
    return value;
  }
  if (expressions_.hasParameter(token.text)) return expressions_.parameter(token.text);
  // Only a word starting with a letter is reported as an unknown parameter, with up to four close
  // names; anything else, such as "1x2", is "not a number".
  if (!token.text.empty() && std::isalpha(static_cast<unsigned char>(token.text[0]))) {
    std::string message = "unknown parameter '" + toUpper(token.text) + "'";
    const auto close = closeNames(toUpper(token.text), expressions_.parameterNames());
    if (!close.empty()) {
      message += "; close names:";
      for (const auto& name : close) message += " " + name;
    }
    throw NetlistError(token.where, message);
  }
  throw NetlistError(token.where, "'" + token.text + "' is not a number");
}

// Reports a missing argument just after the last token of the line. For "R1 a b", with "b" at
// column 6, the error lands at column 7.
double Parser::constant(const std::vector<Token>& tokens, std::size_t index, const Token& owner, const char* what) {
  if (index >= tokens.size()) {
    const Token& last = tokens.empty() ? owner : tokens.back();
    Location where = last.where;
    where.column += static_cast<int>(last.text.size());
    throw NetlistError(where, std::string("missing ") + what);
  }
  return constant(tokens[index]);
}

// Token `from` always belongs to the value, even when "=" follows it. After that, the value ends
// at the first token followed by "=". For "a = 1 b = 2" with from at "1", it returns the index of
// "b", so the value is just "1".
std::size_t Parser::valueEnd(const std::vector<Token>& tokens, std::size_t from) {
  std::size_t end = from;
  while (end < tokens.size() && !(end + 1 < tokens.size() && tokens[end + 1].text == "=" && end > from)) ++end;
  return end;
}

Token Parser::joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  Token result{"", tokens[from].where};
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) result.text += ' ';
    result.text += tokens[i].text;
  }
  if (to - from > 1) result.text = "{" + result.text + "}";
  return result;
}

void Parser::checkName(const Token& token) {
  const std::string upper = toUpper(token.text);
  // Names are compared upper-cased, so "r1" after "R1" is a duplicate.
  if (!names_.insert(upper).second) throw NetlistError(token.where, "'" + upper + "' is defined twice");
}

std::string Parser::node(const Token& token) {
  // Rejects "(", ")", "," or "=" where a node belongs, for example a misplaced parenthesis.
  if (token.text.size() == 1 && isSeparator(token.text[0]))
    throw NetlistError(token.where, "a node name is expected here, not '" + token.text + "'");
  if (isExpression(token)) throw NetlistError(token.where, "a node name is expected here, not an expression");
  return toUpper(token.text);
}

// Reads every NAME=VALUE pair on a .param line. A value that depends on time becomes a macro;
// anything else becomes a constant parameter.
void Parser::parameters(const Line& line) {
  const auto& tokens = line.tokens;
  // Index 0 is the ".param" keyword itself.
  std::size_t i = 1;
  if (tokens.size() < 2) throw NetlistError(tokens[0].where, ".param needs NAME=VALUE");
  while (i < tokens.size()) {
    const Token& name = tokens[i];
    if (i + 1 >= tokens.size() || tokens[i + 1].text != "=") throw NetlistError(name.where, "expected NAME=VALUE");
    if (!std::isalpha(static_cast<unsigned char>(name.text[0])) && name.text[0] != '_')
      throw NetlistError(name.where, "a parameter name begins with a letter");
    if (Expressions::isReserved(name.text))
      throw NetlistError(name.where, "'" + toUpper(name.text) + "' is reserved (time, x and pi are built in)");
    // A value may span several tokens up to the next NAME =; joined turns several tokens into one
    // braced expression.
    const std::size_t end = valueEnd(tokens, i + 2);
    if (end == i + 2) throw NetlistError(tokens[i + 1].where, "missing value after '='");
    const Token value = joined(tokens, i + 2, end);
    // Compiles here only to learn whether the expression uses time. A constant expression is
    // compiled again inside constant below.
    if (isExpression(value)) {
      int id;
      try {
        id = expressions_.compile(expressionText(value));
      } catch (const ExpressionError& error) {
        Location where = value.where;
        if (error.position >= 0) where.column += 1 + error.position;
        throw NetlistError(where, "in expression: " + std::string(error.what()));
      }
      if (expressions_.usesTime(id)) {
        // The macro keeps the expression text, not a value.
        expressions_.defineMacro(name.text, expressionText(value));
        i = end;
        continue;
      }
    }
    // The pairs are read in order within the first pass, so a plain name given as a value must be
    // a parameter defined earlier.
    expressions_.defineParameter(name.text, constant(value));
    i = end;
  }
}

// Reads ".table NAME (x,y) ..."; parentheses and commas are optional noise, and each remaining
// token is a constant.
void Parser::table(const Line& line) {
  const auto& tokens = line.tokens;
  if (tokens.size() < 2) throw NetlistError(tokens[0].where, ".table needs a name and points (x,y)");
  Table table;
  table.name = toUpper(tokens[1].text);
  checkName(tokens[1]);
  std::vector<double> numbers;
  std::vector<Location> places;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::string& text = tokens[i].text;
    if (text == "(" || text == ")" || text == ",") continue;
    numbers.push_back(constant(tokens[i]));
    places.push_back(tokens[i].where);
  }
  // Needs an even count of at least two: "(0,1) (1,2)" gives four numbers, two points.
  if (numbers.size() < 2 || numbers.size() % 2 != 0)
    throw NetlistError(tokens[1].where, "a table needs pairs (x,y), at least one");
  for (std::size_t k = 0; k < numbers.size(); k += 2) {
    // x must strictly increase, so a repeated x is an error. PWL times in source only need to not
    // decrease.
    if (k > 0 && numbers[k] <= numbers[k - 2])
      throw NetlistError(places[k], "the x values of a table must increase");
    table.points.emplace_back(numbers[k], numbers[k + 1]);
  }
  expressions_.defineTable(std::move(table));
}

// Second-pass dispatch. A line whose first token does not start with '.' is an element or instance
// line.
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
  } else if (keyword == ".plugin") {
    if (tokens.size() != 3) throw NetlistError(tokens[0].where, ".plugin needs a model name and a library path");
    const std::string model = toUpper(tokens[1].text);
    // Model names are upper-cased, so ".plugin motor" and ".plugin MOTOR" clash.
    if (netlist_.plugins.count(model) != 0) throw NetlistError(tokens[1].where, "model '" + model + "' is defined twice");
    // The library path is kept as the token as written, so later messages can point at it.
    netlist_.plugins[model] = tokens[2];
  } else {
    std::string message = "unknown directive '" + tokens[0].text + "'";
    // Only the single best suggestion is added for a misspelt directive.
    const auto close = closeNames(keyword, {".param", ".table", ".tran", ".options", ".save", ".plugin", ".end"});
    if (!close.empty()) message += "; close names: " + close.front();
    throw NetlistError(tokens[0].where, message);
  }
}

void Parser::element(const std::vector<Token>& tokens) {
  const Token& nameToken = tokens[0];
  // Inside an expanded subcircuit the name is a path (X1.X2.R5): its last part gives the type.
  const std::size_t local = nameToken.text.rfind('.') == std::string::npos ? 0 : nameToken.text.rfind('.') + 1;
  const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(nameToken.text[local])));
  if (type == 'X') {
    instance(tokens);
    return;
  }
  if (std::string("RLCVI").find(type) == std::string::npos || nameToken.text.size() < 1)
    throw NetlistError(nameToken.where, "unknown element '" + nameToken.text +
                                            "' (names begin with R, L, C, V, I or X)");
  checkName(nameToken);
  // An element needs at least its name and two node tokens.
  if (tokens.size() < 3) {
    Location where = tokens.back().where;
    where.column += static_cast<int>(tokens.back().text.size());
    throw NetlistError(where, "missing node");
  }
  Element element;
  element.type = type;
  element.name = toUpper(nameToken.text);
  element.where = nameToken.where;
  element.node1 = node(tokens[1]);
  element.node2 = node(tokens[2]);
  element.node1Where = tokens[1].where;
  element.node2Where = tokens[2].where;
  if (type == 'V' || type == 'I') {
    source(element, tokens, 3);
  } else {
    const char* what = type == 'R' ? "resistance" : type == 'L' ? "inductance" : "capacitance";
    element.value = constant(tokens, 3, nameToken, what);
    // tokens[3] exists here, because constant has already thrown when the value was missing.
    if (element.value <= 0.0 || !std::isfinite(element.value))
      throw NetlistError(tokens[3].where, std::string("the ") + what + " must be positive");
    std::size_t i = 4;
    if (i < tokens.size()) {
      // Accepts only the exact form "IC = value" after an L or C value; a resistor or any other
      // trailing token falls through to "unexpected".
      if (type != 'R' && toLower(tokens[i].text) == "ic" && i + 2 < tokens.size() + 0 && tokens[i + 1].text == "=") {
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
    // With no token left, this call always throws "missing source value", placed just after the
    // last token.
    constant(tokens, i, owner, "source value");
  }
  const std::string kind = toLower(tokens[i].text);
  // SIN or PWL without a following "(" is read as a constant and reported as an unknown parameter.
  if ((kind == "sin" || kind == "pwl") && i + 1 < tokens.size() && tokens[i + 1].text == "(") {
    std::size_t close = i + 2;
    while (close < tokens.size() && tokens[close].text != ")") ++close;
    if (close == tokens.size()) throw NetlistError(tokens[i + 1].where, "'(' without its ')'");
    std::vector<Token> args;
    for (std::size_t k = i + 2; k < close; ++k)
      if (tokens[k].text != ",") args.push_back(tokens[k]);
    std::vector<double> values;
    for (const auto& arg : args) values.push_back(constant(arg));
    if (kind == "sin") {
      // VO, VA and FREQ are required; TD, THETA and PHASE keep their 0 defaults when left out.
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
        // Equal times are allowed, so PWL(0 0 1m 0 1m 5) makes a step at 1m.
        if (k > 0 && values[k] < values[k - 2])
          throw NetlistError(args[k].where, "the times of a PWL must not decrease");
        wave.pwl.emplace_back(values[k], values[k + 1]);
      }
    }
    i = close + 1;
  } else if (isExpression(tokens[i])) {
    wave.kind = Waveform::Kind::Expression;
    try {
      // Unlike constant, an expression here may use time; the compiled id is stored and evaluated
      // at each time point.
      wave.expression = expressions_.compile(expressionText(tokens[i]));
    } catch (const ExpressionError& error) {
      Location where = tokens[i].where;
      if (error.position >= 0) where.column += 1 + error.position;
      throw NetlistError(where, "in expression: " + std::string(error.what()));
    }
    ++i;
  } else {
    wave.kind = Waveform::Kind::Dc;
    wave.dc = constant(tokens[i]);
    ++i;
  }
  if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
}

// Reads "XNAME node... MODEL NAME=VALUE...". The model is the token just before the first NAME =,
// or the last token when there are no parameters.
void Parser::instance(const std::vector<Token>& tokens) {
  Instance instance;
  instance.name = toUpper(tokens[0].text);
  instance.where = tokens[0].where;
  checkName(tokens[0]);
  // With no "=" on the line, firstParameter stays at tokens.size().
  std::size_t firstParameter = tokens.size();
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i)
    if (tokens[i + 1].text == "=") {
      firstParameter = i;
      break;
    }
  // Below 3 means there is not room for one node and a model. For "X1 a b motor k=2",
  // firstParameter is 4, the nodes are a and b, and the model is motor.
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
    parameter.value = joined(tokens, i + 2, end);
    // A value that reads as a number is kept as a number; anything else is kept as text.
    if (auto number = parseSpiceNumber(parameter.value.text)) {
      parameter.isNumber = true;
      parameter.number = *number;
    } else {
      const Token& value = parameter.value;
      const std::string text = isExpression(value) ? expressionText(value) : value.text;
      // A table name stays a name; anything else must compile now, so that
      // a mistake is reported here and not in the middle of the run.
      if (expressions_.findTable(text) == nullptr) {
        try {
          expressions_.compile(text);
        } catch (const ExpressionError& error) {
          Location where = value.where;
          // A multi-token value was wrapped in braces by joined, so it takes the 1 too, like a
          // braced value as written.
          if (error.position >= 0) where.column += (isExpression(value) ? 1 : 0) + error.position;
          throw NetlistError(where, "in the value of " + parameter.name + ": " + error.what());
        }
      }
      parameter.value.text = text;
    }
    instance.parameters.push_back(std::move(parameter));
    i = end;
  }
  netlist_.instances.push_back(std::move(instance));
}

// UIC may appear anywhere in the line and is dropped; the remaining 2 to 4 arguments are TSTEP,
// TSTOP and optional TSTART and TMAX.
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
  // Written as !(x > 0) so that NaN also fails.
  if (!(tran.step > 0.0)) throw NetlistError(args[0].where, "TSTEP must be positive");
  if (!(tran.stop > 0.0)) throw NetlistError(args[1].where, "TSTOP must be positive");
  // With only two arguments, start keeps its 0 default and stop is already positive, so this check
  // can only fail when args[2] exists.
  if (tran.start < 0.0 || tran.start >= tran.stop)
    throw NetlistError(args[2].where, "TSTART must lie in [0, TSTOP)");
  // TMAX is checked only when given; otherwise maxStep stays 0.
  if (args.size() > 3 && !(tran.maxStep > 0.0)) throw NetlistError(args[3].where, "TMAX must be positive");
  netlist_.transient = tran;
}

// Each option takes exactly three tokens, NAME = VALUE, so the index advances by 3.
void Parser::options(const std::vector<Token>& tokens) {
  static const std::vector<std::string> known = {"reltol", "abstol", "vntol", "hmin", "trtol", "maxnewton", "method"};
  Options& options = netlist_.options;
  for (std::size_t i = 1; i < tokens.size(); i += 3) {
    const std::string key = toLower(tokens[i].text);
    // Fails when the value or the "=" is missing; "reltol =" at the end of the line gets the more
    // specific message, placed just after the "=".
    if (i + 2 >= tokens.size() + 0 || tokens[i + 1].text != "=") {
      if (i + 1 < tokens.size() && tokens[i + 1].text == "=") {
        Location where = tokens[i + 1].where;
        where.column += 1;
        throw NetlistError(where, "missing value after '='");
      }
      throw NetlistError(tokens[i].where, "expected NAME=VALUE");
    }
    const Token& value = tokens[i + 2];
    // method takes a word, not a number, so it is handled before the numeric options.
    if (key == "method") {
      const std::string method = toLower(value.text);
      if (method == "trap" || method == "trapezoidal") {
        options.method = Options::Method::Trapezoidal;
      } else if (method == "gear" || method == "gear2") {
        options.method = Options::Method::Gear;
      } else {
        throw NetlistError(value.where, "method is trap or gear, not '" + value.text + "'");
      }
      continue;
    }
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      std::string message = "unknown option '" + tokens[i].text + "'";
      const auto close = closeNames(key, known);
      if (!close.empty()) message += "; close names: " + close.front();
      throw NetlistError(tokens[i].where, message + " (known: reltol abstol vntol hmin trtol maxnewton method)");
    }
    const double number = constant(value);
    if (!(number > 0.0)) throw NetlistError(value.where, "option " + key + " must be positive");
    if (key == "reltol") options.reltol = number;
    if (key == "abstol") options.abstol = number;
    if (key == "vntol") options.vntol = number;
    if (key == "hmin") options.hmin = number;
    if (key == "trtol") options.trtol = number;
    // maxnewton is truncated and never below 2: 1.7 gives 1, raised to 2.
    if (key == "maxnewton") options.maxNewton = std::max(2, static_cast<int>(number));
  }
}

// Each entry becomes a save token: "V(NODE)" or "I(NAME)" upper-cased, or "XNAME.output". Commas
// between entries are skipped.
void Parser::save(const std::vector<Token>& tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string upper = toUpper(tokens[i].text);
    // The form must be V or I, then "(", one name, ")" — four tokens, which the tokenizer always
    // yields from "V(a)".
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
      // Upper-cases the instance path before the last dot and keeps the output name after it as
      // written.
      netlist_.saves.push_back({upper.substr(0, dot) + "." + tokens[i].text.substr(dot + 1), tokens[i].where});
    } else {
      throw NetlistError(tokens[i].where, "'" + tokens[i].text +
                                              "' is not a saved quantity: write V(node), I(source) or XNAME.OUTPUT");
    }
  }
}

}  // namespace

NetlistError::NetlistError(const Location& where, const std::string& message)
    : std::runtime_error(describe(where, message)), where(where) {}

NetlistErrors::NetlistErrors(std::vector<NetlistError> list)
    : std::runtime_error(joinMessages(list)), errors(std::move(list)) {}

// Edit distance is computed without regard to case, using a single DP row that keeps the previous
// row's diagonal in `diagonal`.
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
  // The distance allowed grows with the name: 2 for up to 8 characters, 3 for 9.
  const std::size_t allowed = std::max<std::size_t>(2, name.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& candidate : candidates) {
    const std::size_t d = distance(name, candidate);
    // A candidate that starts with `name` is always kept, ranked as if no further than allowed, so
    // "res" still suggests "resistance".
    const bool prefix = toLower(candidate).rfind(toLower(name), 0) == 0 && !name.empty();
    if (d <= allowed || prefix) ranked.emplace_back(prefix ? std::min(d, allowed) : d, candidate);
  }
  // stable_sort keeps the candidates' given order among equal distances; duplicates are dropped
  // and at most `limit` are returned.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  for (const auto& [d, candidate] : ranked) {
    if (result.size() == limit) break;
    if (std::find(result.begin(), result.end(), candidate) == result.end()) result.push_back(candidate);
  }
  return result;
}

double Waveform::at(double time, Expressions& expressions) const {
  switch (kind) {
    case Kind::Dc:
      return dc;
    case Kind::Sin: {
      // Before the delay, the source holds its value at t = 0: offset plus amplitude times the
      // sine of the phase.
      const double phase = phaseDegrees * std::numbers::pi / 180.0;
      if (time < delay) return offset + amplitude * std::sin(phase);
      const double t = time - delay;
      return offset + amplitude * std::exp(-damping * t) * std::sin(2.0 * std::numbers::pi * frequency * t + phase);
    }
    case Kind::Pwl: {
      // Before the first point the first value holds, and after the last point the last value
      // holds.
      if (time <= pwl.front().first) return pwl.front().second;
      for (std::size_t k = 1; k < pwl.size(); ++k) {
        // Reaching index k means time is at least pwl[k-1].first; with time < pwl[k].first, t1 is
        // greater than t0, so equal times never divide by zero.
        if (time < pwl[k].first) {
          const auto& [t0, v0] = pwl[k - 1];
          const auto& [t1, v1] = pwl[k];
          // Linear between the two points: for (0,0) and (2,4) at time 1, this gives 0 + 4*1/2 =
          // 2.
          return v0 + (v1 - v0) * (time - t0) / (t1 - t0);
        }
      }
      return pwl.back().second;
    }
    case Kind::Expression:
      return expressions.evaluate(expression, time);
  }
  return 0.0;
}

// Appends without sorting or removing duplicates. A SIN delay beyond stop or at 0, and PWL times
// at or below 0, are left out.
void Waveform::breakpoints(double stop, std::vector<double>& times) const {
  if (kind == Kind::Sin && delay > 0.0 && delay <= stop) times.push_back(delay);
  if (kind == Kind::Pwl)
    for (const auto& [t, v] : pwl)
      if (t > 0.0 && t <= stop) times.push_back(t);
}

// `number` counts physical lines; when .end is met it holds the .end line's number.
std::vector<Line> logicalLines(const std::string& text, const std::string& file, std::string* title,
                               std::vector<NetlistError>& errors, int& number) {
  // Logical lines: the first line is the title, '*' starts a comment line,
  // '+' continues the previous line, '.end' ends the netlist.
  std::vector<Line> lines;
  std::istringstream stream(text);
  std::string physical;
  number = 0;
  bool lastWasStatement = false;
  while (std::getline(stream, physical)) {
    ++number;
    // The file is read in binary mode, so a CRLF line keeps its '\r' until here.
    if (!physical.empty() && physical.back() == '\r') physical.pop_back();
    // Without a title pointer the first line is read as an ordinary statement.
    if (number == 1 && title != nullptr) {
      *title = physical;
      continue;
    }
    std::size_t first = physical.find_first_not_of(" \t");
    if (first == std::string::npos || physical[first] == '*') continue;
    try {
      if (physical[first] == '+') {
        // After a line that failed, its continuation lines fail too instead of joining an earlier
        // statement.
        if (!lastWasStatement) throw NetlistError({file, number, static_cast<int>(first) + 1}, "continuation line without a line to continue");
        auto more = tokenize(physical, file, number, first + 1);
        // Appends to the last logical line, so the continuation's tokens read as if they stood on
        // it.
        lines.back().tokens.insert(lines.back().tokens.end(), more.begin(), more.end());
        continue;
      }
      auto tokens = tokenize(physical, file, number, first);
      // A line holding only a ';' comment adds nothing and leaves lastWasStatement as it was, so a
      // '+' line after it still continues the statement before it.
      if (tokens.empty()) continue;
      // Lines after .end are never read, and .end itself is not kept.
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
  // .param and .table hold for the whole netlist wherever they stand.
  for (const auto& line : lines) {
    const std::string keyword = toLower(line.tokens[0].text);
    try {
      if (keyword == ".param") parser.parameters(line);
      if (keyword == ".table") parser.table(line);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  }
  for (const auto& line : lines) {
    try {
      parser.statement(line);
    } catch (const NetlistError& error) {
      errors.push_back(error);
    }
  }
  // The missing .tran is reported only when nothing else failed, at column 1 of the last line
  // read.
  if (errors.empty() && !netlist.transient)
    errors.emplace_back(Location{file, lastLine, 1}, "no .tran: the netlist needs .tran TSTEP TSTOP");
  if (!errors.empty()) throw NetlistErrors(std::move(errors));
  return netlist;
}

Netlist readNetlist(const std::string& path, Expressions& expressions) {
  std::ifstream in(path, std::ios::binary);
  // Line and column 0 mark an error that belongs to no place in the file.
  if (!in) throw NetlistErrors({NetlistError({path, 0, 0}, "cannot read the netlist")});
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parseNetlist(buffer.str(), path, expressions);
}

}  // namespace qsim
