// The lines of elements, sources and plug-in instances.
#include <cmath>

#include "component/number_parser.h"
#include "expressions/circuit_expression.h"
#include "kinds/element_kind.h"
#include "reader/device_lines.h"
#include "reader/statement_reader.h"

namespace qsim {

// Picks the kind from the last part of the name. Plug-in instances go to instance and clocked
// lines to readClockedLine. Every other line reads two nodes, then a waveform, the device fields,
// or a positive value with an optional IC=.
void StatementReader::element(const std::vector<Token>& tokens) {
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
  if (kind->syntax == Syntax::Clocked) {
    Element element;
    element.kind = kind;
    element.role = kind->role;
    element.name = nameToken.name;
    element.where = nameToken.where;
    readClockedLine(tokens, *this, element);
    netlist_.elements.push_back(std::move(element));
    return;
  }
  // A line needs its name and two nodes; the error points just past the last token, where the
  // missing node would go.
  if (tokens.size() < 3) {
    Location where = tokens.back().where;
    where.column += static_cast<int>(tokens.back().text.size());
    throw NetlistError(where, "missing node");
  }
  Element element;
  element.kind = kind;
  element.role = kind->role;
  element.name = nameToken.name;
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
    // Zero, negative and infinite values are rejected, and NaN too, since it is not finite.
    if (element.value <= 0.0 || !std::isfinite(element.value))
      throw NetlistError(tokens[3].where, std::string("the ") + what + " must be positive");
    std::size_t i = 4;
    if (i < tokens.size()) {
      // IC= is read only for kinds that allow an initial condition and only right after the value;
      // anything left after that is unexpected.
      if (kind->initialCondition && tokens[i].name == "IC" && i + 2 < tokens.size() + 0 &&
          tokens[i + 1].text == "=") {
        element.initial = constant(tokens, i + 2, nameToken, "initial value");
        i += 3;
      }
      if (i < tokens.size()) throw NetlistError(tokens[i].where, "unexpected '" + tokens[i].text + "'");
    }
  }
  netlist_.elements.push_back(std::move(element));
}

// Reads a source's value from tokens[i]: an optional DC word, then SIN, PWL or PULSE with
// arguments in parentheses, a braced expression that reads the circuit, a braced expression of
// time, or a constant. Any token left over throws.
void StatementReader::source(Element& element, const std::vector<Token>& tokens, std::size_t i) {
  Waveform& wave = element.waveform;
  const Token& owner = tokens[0];
  // "V1 A 0 DC 5" and "V1 A 0 5" read the same.
  if (i < tokens.size() && tokens[i].name == "DC") ++i;
  if (i >= tokens.size()) {
    constant(tokens, i, owner, "source value");
  }
  const std::string& kind = tokens[i].name;
  // The keyword counts only when '(' follows it; a bare PULSE falls through to the other branches.
  if ((kind == "SIN" || kind == "PWL" || kind == "PULSE") && i + 1 < tokens.size() && tokens[i + 1].text == "(") {
    std::size_t close = i + 2;
    while (close < tokens.size() && tokens[close].text != ")") ++close;
    if (close == tokens.size()) throw NetlistError(tokens[i + 1].where, "'(' without its ')'");
    std::vector<Token> args;
    for (std::size_t k = i + 2; k < close; ++k)
      if (tokens[k].text != ",") args.push_back(tokens[k]);
    std::vector<double> values;
    for (const auto& arg : args) values.push_back(constant(arg));
    if (kind == "PULSE") {
      readPulse(values, tokens[i], wave);
    } else if (kind == "SIN") {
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
      // Example: PWL(0 0 1m 5) has four values, two pairs; three values throw.
      if (values.size() < 2 || values.size() % 2 != 0)
        throw NetlistError(tokens[i].where, "PWL needs pairs of time and value");
      wave.kind = Waveform::Kind::Pwl;
      for (std::size_t k = 0; k < values.size(); k += 2) {
        // Equal times are allowed, giving a step; only a decrease throws, reported at the time's
        // own token, since args and values share indexes.
        if (k > 0 && values[k] < values[k - 2])
          throw NetlistError(args[k].where, "the times of a PWL must not decrease");
        wave.pwl.emplace_back(values[k], values[k + 1]);
      }
    }
    i = close + 1;
    if (kind == "PWL") i = readPwlOptions(tokens, i, *this, wave);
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
    // The value at time 0 is checked now, so a source that is not finite at the start fails while
    // reading.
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

// Reads a plug-in instance. The nodes run up to the token before the first NAME=, that token is
// the model, and the rest is NAME=VALUE parameters. Each parameter keeps its text and, where the
// text reads as one, a number.
void StatementReader::instance(const std::vector<Token>& tokens) {
  Instance instance;
  instance.name = tokens[0].name;
  instance.where = tokens[0].where;
  checkName(tokens[0]);
  std::size_t firstParameter = tokens.size();
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i)
    if (tokens[i + 1].text == "=") {
      firstParameter = i;
      break;
    }
  // Example: "XA 1 2 AMP" has no '=', so firstParameter is 4, the nodes are 1 and 2 and the model
  // is AMP. "XA AMP G=2" has firstParameter 2 and throws at G.
  if (firstParameter < 3) {
    Location where = tokens.back().where;
    where.column += static_cast<int>(tokens.back().text.size());
    throw NetlistError(firstParameter < tokens.size() ? tokens[firstParameter].where : where,
                       "an instance needs its nodes and a model name");
  }
  for (std::size_t i = 1; i + 1 < firstParameter; ++i) instance.nodes.push_back({node(tokens[i]), tokens[i].where});
  instance.model = tokens[firstParameter - 1].name;
  for (std::size_t i = firstParameter; i < tokens.size();) {
    if (i + 1 >= tokens.size() || tokens[i + 1].text != "=")
      throw NetlistError(tokens[i].where, "expected NAME=VALUE");
    // A value may span several tokens; if valueEnd returns the start, nothing follows the '='.
    const std::size_t end = valueEnd(tokens, i + 2);
    if (end == i + 2) throw NetlistError(tokens[i + 1].where, "missing value after '='");
    InstanceParameter parameter;
    parameter.name = tokens[i].name;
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
    // When both readings succeed, the SPICE number is used.
    if (spice || plugin.valid) {
      parameter.isNumber = true;
      parameter.number = spice ? *spice : plugin.value;
    } else {
      // Braces are removed only when the whole value is a single braced token.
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
      // The stored text loses its braces; table names and expressions that read the circuit are
      // stored this way without a probe.
      parameter.value.text = text;
    }
    instance.parameters.push_back(std::move(parameter));
    i = end;
  }
  netlist_.instances.push_back(std::move(instance));
}

}  // namespace qsim
