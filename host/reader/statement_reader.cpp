/*
 * Turns the tokens of a logical line into netlist records and supplies the value and name helpers
 * that every statement reader uses. statement dispatches on the first token's name. Element lines
 * go to element and known directives go to their readers. .param, .table and .func lines are
 * passed over, because collectDefinitions and defineAll handled them in an earlier pass. constant
 * resolves numbers, braced expressions and parameter names through the shared Expressions object.
 * expressionError moves an expression's failure to the netlist column where it happened.
 */
#include "reader/statement_reader.h"

#include <cctype>
#include <cmath>

#include "component/number_parser.h"

namespace qsim {

NetlistError StatementReader::expressionError(const Token& token, int offset, const ExpressionError& error,
                                              const std::string& prefix) {
  // If the unknown name is a definition that already failed, FollowOnError replaces this error so
  // that only the first failure is reported.
  if (!error.unknownName.empty()) {
    auto found = definitionByName_.find(toLower(error.unknownName));
    if (found != definitionByName_.end() && definitions_[found->second].state == Definition::State::Failed)
      throw FollowOnError{};
  }
  Location where = token.where;
  // error.position counts from the start of the expression text, and offset adds the characters
  // before it in the token: for "{a+b}" at column 10, offset 1 and position 2 give column 13.
  if (error.position >= 0) where.column += offset + error.position;
  std::string message = prefix + error.what();
  // Suggestions are only sought for names of at most 64 characters; the candidates are the
  // parameter names plus the names of .table definitions.
  if (!error.unknownName.empty() && error.unknownName.size() <= 64) {
    std::vector<std::string> candidates = expressions_.parameterNames();
    for (const auto& definition : definitions_)
      if (definition.table != nullptr) candidates.push_back(definition.name.name);
    message = withCloseNames(message, error.unknownName, candidates);
  }
  return NetlistError(where, message);
}

double StatementReader::constant(const Token& token) {
  // A plain number is accepted first, so the checks below only see names, braced text and
  // malformed tokens.
  if (auto number = parseSpiceNumber(token.text)) return *number;
  const bool braced = isExpression(token);
  if (!braced && !Expressions::isValidName(token.text)) {
    // A token that starts like a number but did not parse gets the narrower message.
    if (!token.text.empty() && (std::isdigit(static_cast<unsigned char>(token.text[0])) || token.text[0] == '.'))
      throw NetlistError(token.where, "'" + shown(token.text) + "' is not a number");
    throw NetlistError(token.where, "'" + shown(token.text) + "' is neither a number nor a parameter name");
  }
  Expressions::Probe probe;
  try {
    // A bare name is probed as it stands; a braced token is probed without its braces, which is
    // why the error offset below is 1.
    probe = expressions_.probe(braced ? expressionText(token) : token.text);
  } catch (const ExpressionError& error) {
    throw expressionError(token, braced ? 1 : 0, error, braced ? "in expression: " : "");
  }
  // probe.dynamic marks a value that depends on time, which cannot serve where a fixed number is
  // read.
  if (probe.dynamic) throw NetlistError(token.where, "a constant is needed here, not a function of time");
  if (!std::isfinite(probe.value)) throw NetlistError(token.where, "the value is not a finite number");
  return probe.value;
}

double StatementReader::constant(const std::vector<Token>& tokens, std::size_t index, const Token& owner, const char* what) {
  // A missing operand is reported just past the last token, or just past the owner when the list
  // is empty: a last token "R1" at column 1 puts the error at column 3.
  if (index >= tokens.size()) {
    const Token& last = tokens.empty() ? owner : tokens.back();
    Location where = last.where;
    where.column += static_cast<int>(last.text.size());
    throw NetlistError(where, std::string("missing ") + what);
  }
  return constant(tokens[index]);
}

std::size_t StatementReader::valueEnd(const std::vector<Token>& tokens, std::size_t from) {
  std::size_t end = from;
  while (end < tokens.size() && !(end + 1 < tokens.size() && tokens[end + 1].text == "=" && end > from)) ++end;
  return end;
}

// The value tokens as one text, each at its column where they share a line,
// so that a column inside the text is a column of the netlist.
std::string StatementReader::joinedText(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) {
      const Token& previous = tokens[i - 1];
      const int end = previous.where.column + static_cast<int>(previous.text.size());
      // Tokens on different lines are set one space apart, and a negative gap is clamped to none.
      const int gap = tokens[i].where.line == previous.where.line ? tokens[i].where.column - end : 1;
      text.append(static_cast<std::size_t>(std::max(gap, 0)), ' ');
    }
    text += tokens[i].text;
  }
  return text;
}

Token StatementReader::joined(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  Token result{joinedText(tokens, from, to), tokens[from].where};
  // Several tokens become one braced expression that isExpression recognises; a single token keeps
  // its text, so a lone number still parses as a number.
  if (to - from > 1) result.text = "{" + result.text + "}";
  return result;
}

void StatementReader::checkName(const Token& token) {
  // names_ is shared by every checked name, so a name is rejected on its second appearance
  // anywhere.
  if (!names_.insert(token.name).second) throw NetlistError(token.where, "'" + token.name + "' is defined twice");
}

std::string StatementReader::node(const Token& token) {
  if (token.text.size() == 1 && isSeparator(token.text[0]))
    throw NetlistError(token.where, "a node name is expected here, not '" + token.text + "'");
  if (isExpression(token)) throw NetlistError(token.where, "a node name is expected here, not an expression");
  return token.name;
}

void StatementReader::statement(const Line& line) {
  const auto& tokens = line.tokens;
  const std::string& keyword = tokens[0].name;
  // Any line whose keyword does not start with '.' is read as an element.
  if (keyword[0] != '.') {
    element(tokens);
  } else if (keyword == ".PARAM" || keyword == ".TABLE" || keyword == ".FUNC" || keyword == ".END") {
    // .param, .table and .func were read in the first pass.
  } else if (keyword == ".TRAN") {
    transient(tokens);
  } else if (keyword == ".OPTIONS" || keyword == ".OPTION") {
    options(tokens);
  } else if (keyword == ".SAVE") {
    save(tokens);
  } else if (keyword == ".MODEL") {
    readModel(tokens, *this, netlist_);
  } else if (keyword == ".PLUGIN") {
    // The library path token is stored whole, with its location, under the model name.
    if (tokens.size() != 3) throw NetlistError(tokens[0].where, ".plugin needs a model name and a library path");
    const std::string& model = tokens[1].name;
    if (netlist_.plugins.count(model) != 0) throw NetlistError(tokens[1].where, "model '" + model + "' is defined twice");
    netlist_.plugins[model] = tokens[2];
  } else {
    std::string message = "unknown directive '" + tokens[0].text + "'";
    // Only the first close name is offered in the message.
    const auto close = closeNames(keyword, {".param", ".table", ".tran", ".options", ".save", ".model", ".plugin", ".end"});
    if (!close.empty()) message += "; close names: " + close.front();
    throw NetlistError(tokens[0].where, message);
  }
}

}  // namespace qsim
