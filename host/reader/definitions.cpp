// .param, .table and .func: collected in a first pass over the lines, ordered by
// their dependencies and defined in the expressions in that order.
#include <algorithm>

#include "expressions/circuit_expression.h"
#include "reader/statement_reader.h"

namespace qsim {

// Registers the definitions of one .param, .table or .func line without evaluating them; defineAll
// defines them later in dependency order. Names are keyed through toLower, so a name differing
// only in case counts as a duplicate. An error from .table or .func propagates, while one in a
// .param pair is collected.
void StatementReader::collectDefinitions(const Line& line, std::vector<NetlistError>& errors) {
  const auto& tokens = line.tokens;
  const bool isTable = tokens[0].name == ".TABLE";
  auto declare = [&](Definition definition) {
    const Token& name = definition.name;
    if (!Expressions::isValidName(name.text))
      throw NetlistError(name.where, "'" + shown(name.text) +
                                         "' is not a name: a name is letters, digits and '_', beginning with a letter "
                                         "or '_'");
    if (Expressions::isReserved(name.text))
      throw NetlistError(name.where, "'" + name.name +
                                         "' is reserved: time, x, pi and the functions of expressions are built in");
    // emplace leaves an existing entry alone, so fresh is false on a duplicate and found holds the
    // first definition's index, whose line goes into the message.
    const auto [found, fresh] = definitionByName_.emplace(toLower(name.text), definitions_.size());
    if (!fresh)
      throw NetlistError(name.where, "'" + name.name + "' is defined twice; first on line " +
                                         std::to_string(definitions_[found->second].name.where.line));
    definitions_.push_back(std::move(definition));
  };
  if (tokens[0].name == ".FUNC") {
    declare(functionDefinition(line));
    return;
  }
  if (isTable) {
    if (tokens.size() < 2) throw NetlistError(tokens[0].where, ".table needs a name and points (x,y)");
    checkName(tokens[1]);
    // A table keeps a pointer to its whole line, and its value stays empty; defineTable and
    // definitionOrder read its points from token 2 on.
    declare({tokens[1], {}, &line, {}, false, {}});
    return;
  }
  if (tokens.size() < 2) throw NetlistError(tokens[0].where, ".param needs NAME=VALUE");
  // A line may hold several NAME=VALUE pairs; valueEnd gives the index past one value, which
  // becomes the index of the next name.
  for (std::size_t i = 1; i < tokens.size();) {
    const Token& name = tokens[i];
    try {
      if (i + 1 >= tokens.size() || tokens[i + 1].text != "=") throw NetlistError(name.where, "expected NAME=VALUE");
      const std::size_t end = valueEnd(tokens, i + 2);
      if (end == i + 2) throw NetlistError(tokens[i + 1].where, "missing value after '='");
      declare({name, joined(tokens, i + 2, end), nullptr, {}, false, {}});
      i = end;
    } catch (const NetlistError& error) {
      // The rest of the line cannot be split into NAME=VALUE reliably.
      errors.push_back(error);
      // Pairs declared earlier on the same line stay declared.
      return;
    }
  }
}

// Definitions ordered so that each comes after those it uses; a circle is
// reported once, at the definition that closes it.
std::vector<std::size_t> StatementReader::definitionOrder(std::vector<NetlistError>& errors) {
  // First pass: each definition's uses lists the indices of the definitions named in its value, or
  // in every point token of a table. Names that match no definition here are not recorded.
  for (auto& definition : definitions_) {
    std::vector<std::string> texts;
    if (definition.table != nullptr) {
      for (std::size_t k = 2; k < definition.table->tokens.size(); ++k) texts.push_back(definition.table->tokens[k].text);
    } else {
      texts.push_back(definition.value.text);
    }
    for (const auto& text : texts) {
      const auto names = Expressions::namesIn(text);
      // Function names count as uses as well, so a parameter that calls a .func comes after it.
      for (const auto* list : {&names.variables, &names.functions})
        for (const auto& name : *list) {
          // A function's arguments are its own, not the parameters of those names.
          if (list == &names.variables &&
              std::any_of(definition.arguments.begin(), definition.arguments.end(),
                          [&](const Token& argument) { return toLower(argument.text) == name; }))
            continue;
          auto found = definitionByName_.find(name);
          if (found != definitionByName_.end()) definition.uses.push_back(found->second);
        }
    }
  }
  using State = Definition::State;
  // Iterative depth-first search: a definition is appended to order only after every one it uses,
  // so order lists dependencies first. New is unvisited, Open is on the stack, and Done or Failed
  // is finished; one reached again from another root is skipped.
  std::vector<std::size_t> order;
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // definition, next use
  for (std::size_t root = 0; root < definitions_.size(); ++root) {
    if (definitions_[root].state != State::New) continue;
    definitions_[root].state = State::Open;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      // The bindings are taken afresh on each pass because emplace_back can move the stack's
      // elements.
      auto& [index, next] = stack.back();
      Definition& definition = definitions_[index];
      if (next < definition.uses.size()) {
        const std::size_t used = definition.uses[next++];
        Definition& other = definitions_[used];
        // A use that is still Open is on the stack, which means a circle through the current
        // definition.
        if (other.state == State::New) {
          other.state = State::Open;
          stack.emplace_back(used, 0);
        } else if (other.state == State::Open) {
          std::string circle;
          // Walks the stack from the top down to the used definition, prepending names. Example: a
          // uses b, b uses c and c uses a gives "definitions in a circle: a -> b -> c -> a",
          // reported at c.
          for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            circle = definitions_[it->first].name.name + (circle.empty() ? "" : " -> ") + circle;
            if (it->first == used) break;
          }
          std::string message;
          if (used == index) {
            message = "'";
            message += definition.name.name;
            message += "' is defined by itself";
          } else {
            message = "definitions in a circle: ";
            message += circle;
            message += " -> ";
            message += other.name.name;
          }
          errors.emplace_back(definition.name.where, message);
          // Only the definition that closes the circle is marked Failed; defineAll then fails
          // those that use it without a further message.
          definition.state = State::Failed;
        }
        continue;
      }
      // A Failed definition keeps that state but still goes into order, so defineAll reaches it
      // before its users.
      if (definition.state == State::Open) definition.state = State::Done;
      order.push_back(index);
      stack.pop_back();
    }
  }
  return order;
}

// Defines each definition in the order from definitionOrder, so the expressions it uses are
// already defined. Any failure marks it Failed; a FollowOnError does so without adding a message.
void StatementReader::defineAll(std::vector<NetlistError>& errors) {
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
      } else if (definition.function) {
        defineFunction(definition);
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

// Tries the simplest form first. A plain SPICE number is stored as it is, text that reads the
// circuit is kept for compiling into each circuit expression, a dynamic expression is kept as
// text, and anything else is stored as the value constant gives.
void StatementReader::defineParameter(const Definition& definition) {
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

// .func NAME(a, b) {expression}; an '=' before the body is accepted.
StatementReader::Definition StatementReader::functionDefinition(const Line& line) {
  // Expected layout: .func, NAME, '(', arguments separated by ',', ')', an optional '=', and then
  // exactly one body token.
  const auto& tokens = line.tokens;
  auto malformed = [&](std::size_t at) {
    Location where = tokens.back().where;
    // Past the last token, the error is placed just after that token's text.
    if (at < tokens.size())
      where = tokens[at].where;
    else
      where.column += static_cast<int>(tokens.back().text.size());
    return NetlistError(where, ".func needs NAME(ARGS) {EXPRESSION}");
  };
  // With fewer than three tokens the error goes past the end, and otherwise at token 2, where '('
  // belongs.
  if (tokens.size() < 4 || tokens[2].text != "(") throw malformed(tokens.size() < 3 ? tokens.size() : 2);
  const Token& name = tokens[1];
  if (isBuiltInFunction(toLower(name.text)) || name.name == "V" || name.name == "I")
    throw NetlistError(name.where, "'" + name.name + "' is a built-in function: a .func needs a name of its own");
  Definition definition{name, {}, nullptr, {}, true, {}};
  std::size_t i = 3;
  for (; i < tokens.size() && tokens[i].text != ")"; ++i) {
    if (tokens[i].text == ",") continue;
    // An argument may take the name x, which it hides in the body.
    if (!Expressions::isValidName(tokens[i].text) || (Expressions::isReserved(tokens[i].text) && tokens[i].name != "X"))
      throw NetlistError(tokens[i].where, "'" + shown(tokens[i].text) + "' cannot name an argument of a .func");
    for (const auto& earlier : definition.arguments)
      if (earlier.name == tokens[i].name)
        throw NetlistError(tokens[i].where, "argument '" + tokens[i].name + "' is named twice");
    definition.arguments.push_back(tokens[i]);
  }
  // After the loop i is at ')', or at the end when it is missing. Example: .func f(a) {a*2} has 6
  // tokens with ')' at 4, so the body must be token 5, the last one.
  if (i + 1 < tokens.size() && tokens[i + 1].text == "=") ++i;
  if (i + 2 != tokens.size()) throw malformed(i + 1);
  definition.value = tokens[i + 1];
  return definition;
}

// Strips the braces from a braced body and passes the arguments' text. An ExpressionError is
// raised again as a netlist error at the body token.
void StatementReader::defineFunction(const Definition& definition) {
  const Token& body = definition.value;
  const bool braced = isExpression(body);
  std::vector<std::string> arguments;
  for (const auto& argument : definition.arguments) arguments.push_back(argument.text);
  try {
    expressions_.defineFunction(definition.name.text, arguments, braced ? expressionText(body) : body.text);
  } catch (const ExpressionError& error) {
    throw expressionError(body, braced ? 1 : 0, error, "in expression: ");
  }
}

// Tokens from index 2 are read as alternating x and y, skipping parentheses and commas, and each
// number goes through constant. Example: points (0,1) (2,3) give numbers 0 1 2 3 and points (0,1)
// and (2,3).
void StatementReader::defineTable(const Definition& definition) {
  const auto& tokens = definition.table->tokens;
  Table table;
  table.name = definition.name.name;
  std::vector<double> numbers;
  std::vector<Location> places;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::string& text = tokens[i].text;
    if (text == "(" || text == ")" || text == ",") continue;
    numbers.push_back(constant(tokens[i]));
    places.push_back(tokens[i].where);
  }
  // An odd count means an x without its y.
  if (numbers.size() < 2 || numbers.size() % 2 != 0)
    throw NetlistError(tokens[1].where, "a table needs pairs (x,y), at least one");
  for (std::size_t k = 0; k < numbers.size(); k += 2) {
    // Each x is compared with the x two slots back, and an equal one fails too, so the x values
    // strictly increase.
    if (k > 0 && numbers[k] <= numbers[k - 2])
      throw NetlistError(places[k], "the x values of a table must increase");
    table.points.emplace_back(numbers[k], numbers[k + 1]);
  }
  expressions_.defineTable(std::move(table));
}

}  // namespace qsim
