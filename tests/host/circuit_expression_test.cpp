// Expressions of circuit quantities: their derivatives from the tape
// against central differences of their values, over every function and
// operator that has one, at points away from kinks; the names they
// refuse; and the values of the engine's functions, in plain expressions
// and in those that read the circuit alike.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "expressions/circuit_expression.h"

namespace {

// V(A) is x[0], V(B) x[1], I(VX) x[2], XM.OMEGA x[3] - x[4]; XM.MFRC is a
// kept value the expression cannot differentiate.
class Stub final : public qsim::CircuitResolver {
 public:
  // Names arrive uppercased, since V(a) in the expressions reaches the "A" branch. Node "0" gives
  // an input with no unknowns, no kept value and no text. An unknown name throws at position -1;
  // the expression then reports the place of the name instead, as "2*V(q)" at 2 in
  // MistakesNameTheirPlace expects.
  qsim::CircuitInput voltage(const std::string& node) override {
    if (node == "0") return {};
    if (node == "A") return {{{0, 1.0}}, nullptr, ""};
    if (node == "B") return {{{1, 1.0}}, nullptr, ""};
    throw qsim::ExpressionError("unknown node '" + node + "'", -1);
  }
  // BI has no unknowns of its own. Its text "2*V(a)*V(b)" stands in for I(BI), so I(BI) depends on
  // unknowns 0 and 1 with derivatives 2*V(b) and 2*V(a).
  qsim::CircuitInput current(const std::string& device) override {
    if (device == "VX") return {{{2, 1.0}}, nullptr, ""};
    if (device == "BI") return {{}, nullptr, "2*V(a)*V(b)"};
    throw qsim::ExpressionError("no current of '" + device + "'", -1);
  }
  // OMEGA is a weighted sum of two unknowns: at the test point x[3] - x[4] = 12 - 2 = 10. MFRC
  // points at kept and lists no unknowns, so it adds nothing to unknowns().
  qsim::CircuitInput instanceQuantity(const std::string& instance, const std::string& output) override {
    if (instance == "XM" && output == "OMEGA") return {{{3, 1.0}, {4, -1.0}}, nullptr, ""};
    if (instance == "XM" && output == "MFRC") return {{}, &kept, ""};
    throw qsim::ExpressionError("unknown output", -1);
  }
  // Read through the pointer when the expression is evaluated: "XM.MFRC * 3" gives 0.25 * 3 =
  // 0.75.
  double kept = 0.25;
};

// At x = {0.7, 0.45, ...} every kink is avoided or flat. abs(V(a) - 2) sees -1.3, not 0. 3*V(a) =
// 2.1 lies beyond 0.5, so that limit has derivative 0. V(a) > V(b) picks V(a)^2. min and max have
// no ties.
const char* const kExpressions[] = {
    "2*V(a) - 3*V(a,b) + I(VX)/4",
    "V(a)*V(b)^3 / (1 + V(b)**2)",
    "sin(V(a)) * cos(V(b)) + tan(0.3*V(a)) - atan(V(b))",
    "exp(V(a)) + ln(2 + V(b)) + log10(3 + V(a)) + sqrt(1.5 + V(b))",
    "asin(0.4*V(a)) + acos(0.3*V(b)) + sinh(V(a)) + cosh(V(b)) + tanh(V(a)*V(b))",
    "atan2(V(b), V(a)) + pow(1.2 + V(a), V(b))",
    "abs(V(a) - 2) + min(V(a), V(b)) + max(V(a), 2*V(b)) + uramp(V(a))",
    "limit(3*V(a), -0.5, 0.5) + limit(V(b), -1, 1)",  // the first at its bound, the second inside
    "V(a) > V(b) ? V(a)^2 : V(b)^2",
    "XM.OMEGA * I(VX) + XM.MFRC * V(a) + u(V(a)) * V(b) + sgn(V(b)) * time",
    "I(BI) + 2*pi*time*V(a)",
    "-V(a) + +V(b) - -I(VX)",
    "asinh(V(a)) + acosh(2 + V(b)) + atanh(0.5*V(a)) + log2(1 + V(b)) + sum(V(a), V(b), 2) + avg(V(a), 3*V(b))",
    "min(V(a), V(b), 1) * max(2, V(a), V(b))",
};

TEST(CircuitExpression, DerivativesAgreeWithCentralDifferences) {
  qsim::Expressions expressions;
  Stub stub;
  for (const char* text : kExpressions) {
    // Each text compiles once against one shared Expressions and stub; the constructor throws
    // ExpressionError for a name the stub refuses.
    qsim::CircuitExpression expression(text, expressions, stub);
    std::vector<double> x = {0.7, 0.45, -1.3, 12.0, 2.0};
    // differentiate returns the value and fills derivatives() in the order of unknowns(), at time
    // 0.01. The check just below requires this value to match value() exactly.
    const double value = expression.differentiate(0.01, x.data());
    EXPECT_DOUBLE_EQ(value, expression.value(0.01, x.data())) << text;
    // Only unknowns the expression reports are perturbed, so an unknown it failed to list goes
    // unchecked here.
    for (std::size_t k = 0; k < expression.unknowns().size(); ++k) {
      const auto u = static_cast<std::size_t>(expression.unknowns()[k]);
      // The step scales with the point: x[3] = 12 gives h = 1.2e-5 and x[0] = 0.7 gives h = 1e-6.
      // This keeps the central difference's O(h^2) error well under the 1e-6 relative tolerance.
      const double h = 1e-6 * std::max(1.0, std::fabs(x[u]));
      std::vector<double> up = x, down = x;
      up[u] += h;
      down[u] -= h;
      const double difference = (expression.value(0.01, up.data()) - expression.value(0.01, down.data())) / (2 * h);
      EXPECT_NEAR(expression.derivatives()[k], difference, 1e-6 * std::max(1.0, std::fabs(difference)))
          << text << ", unknown " << u;
    }
  }
}

TEST(CircuitExpression, AKeptOutputHasNoDerivative) {
  qsim::Expressions expressions;
  Stub stub;
  qsim::CircuitExpression expression("XM.MFRC * 3", expressions, stub);
  const double x[5] = {};
  // With every unknown zero, the 0.75 can come only from the kept value. readsUnknowns() is false
  // because a kept output lists no unknowns.
  EXPECT_DOUBLE_EQ(expression.differentiate(0.0, x), 0.75);
  EXPECT_FALSE(expression.readsUnknowns());
}

TEST(CircuitExpression, ParametersTablesAndScaleFactors) {
  qsim::Expressions expressions;
  expressions.defineParameter("KP", 2.0);
  expressions.defineDynamicParameter("RAMP", "1k*time");
  expressions.defineTable({"CURVE", {{0.0, 0.0}, {1.0, 10.0}}});
  Stub stub;
  // At t = 2e-3, KP*V(a) = 2 and RAMP = 1000*0.002 = 2. curve(0.5) interpolates the table 0 -> 0,
  // 1 -> 10 to 5, and 5m adds 5e-3.
  qsim::CircuitExpression expression("KP*V(a) + RAMP + curve(V(b)) + 5m", expressions, stub);
  const double x[5] = {1.0, 0.5, 0.0, 0.0, 0.0};
  EXPECT_NEAR(expression.differentiate(2e-3, x), 2.0 + 2.0 + 5.0 + 5e-3, 1e-12);
  // Only V(a) and V(b) are unknowns; RAMP, KP and the literal add none. The derivatives are KP and
  // the table's slope 10.
  ASSERT_EQ(expression.unknowns().size(), 2u);
  EXPECT_DOUBLE_EQ(expression.derivatives()[0], 2.0);
  EXPECT_DOUBLE_EQ(expression.derivatives()[1], 10.0);
}

TEST(CircuitExpression, MistakesNameTheirPlace) {
  qsim::Expressions expressions;
  Stub stub;
  // Positions count characters from 0. A bad circuit name points at its start: "nope" at 7. A bad
  // count of arguments points at the function: sqrt at 0. A missing operand or parenthesis points
  // at the end of the text: 3 for "3 +", 5 for "(V(a)".
  const std::pair<const char*, int> cases[] = {
      {"2*V(q)", 2}, {"V(a) + nope", 7}, {"sqrt(1, 2)", 0}, {"3 +", 3}, {"XM.OMEGAA", 0}, {"I(V9)", 0}, {"(V(a)", 5},
  };
  for (const auto& [text, position] : cases) {
    try {
      qsim::CircuitExpression expression(text, expressions, stub);
      ADD_FAILURE() << text << " compiled";
    } catch (const qsim::ExpressionError& error) {
      EXPECT_EQ(error.position, position) << text << ": " << error.what();
    }
  }
}

TEST(CircuitExpression, WhatReadsTheCircuit) {
  qsim::Expressions expressions;
  expressions.defineCircuitParameter("SPEED", "xm.omega");
  // A space between i and its parenthesis still reads a current. speed reads the circuit through
  // its definition, in any case. vmax and iv are plain names, not probes.
  for (const char* text : {"V(a)", "2 * i (VX)", "XM.OMEGA", "speed*2"}) EXPECT_TRUE(qsim::readsCircuit(text, expressions)) << text;
  for (const char* text : {"time*2", "1.5e3", "vmax(2)", "sin(iv)"}) EXPECT_FALSE(qsim::readsCircuit(text, expressions)) << text;
}


// Every function, constant and operator of the engine against closed-form
// values, with ARG a constant .param and, in a B source, ARG = V(a).
struct Closed {
  const char* text;
  double arg;
  double expected;
};

// std::numbers has no ln 3, so kLn3 comes from std::log.
const double kPi = std::numbers::pi, kLn2 = std::numbers::ln2, kLn3 = std::log(3.0);

// For example, tanh(ln 3) = (9 - 1)/(9 + 1) = 0.8. round takes -2.5 away from zero to -3, while
// rint takes it to the even -2. arg^3^2 groups right as 2^9 = 512. -arg^2 + 2^-arg is -4 + 0.25,
// so unary minus binds looser than ^. Reversed bounds in limit still clamp -3 to -1.
const Closed kClosedForms[] = {
    {"sin(arg)", kPi / 6, 0.5},          {"cos(arg)", kPi / 3, 0.5},           {"tan(arg)", kPi / 4, 1.0},
    {"asin(arg)", 0.5, kPi / 6},         {"acos(arg)", 0.5, kPi / 3},          {"atan(arg)", 1.0, kPi / 4},
    {"sinh(arg)", kLn2, 0.75},           {"cosh(arg)", kLn2, 1.25},            {"tanh(arg)", kLn3, 0.8},
    {"asinh(arg)", 0.75, kLn2},          {"acosh(arg)", 1.25, kLn2},           {"atanh(arg)", 0.6, kLn2},
    {"exp(arg)", kLn3, 3.0},             {"ln(arg)", 8.0, 3 * kLn2},           {"LOG(arg)", 8.0, 3 * kLn2},
    {"log10(arg)", 1000.0, 3.0},         {"log2(arg)", 0.125, -3.0},           {"sqrt(arg)", 2.25, 1.5},
    {"abs(arg)", -2.5, 2.5},             {"sign(arg)", -3.0, -1.0},            {"sgn(arg)", 0.0, 0.0},
    {"u(arg)", 0.0, 0.0},                {"u(arg)", 1e-9, 1.0},                {"uramp(arg)", -2.0, 0.0},
    {"uramp(arg)", 2.5, 2.5},            {"floor(arg)", -2.5, -3.0},           {"ceil(arg)", -2.5, -2.0},
    {"round(arg)", -2.5, -3.0},          {"rint(arg)", -2.5, -2.0},            {"rint(arg)", 2.5, 3.0},
    {"min(3, arg, 1)", 2.0, 1.0},        {"max(arg)", 2.0, 2.0},               {"max(arg, -1, 5)", 2.0, 5.0},
    {"sum(arg, 2, 3)", 1.5, 6.5},        {"avg(arg, 2, 4)", 3.0, 3.0},         {"atan2(arg, -1)", 1.0, 0.75 * kPi},
    {"pow(arg, 3)", 2.0, 8.0},           {"pwr(arg, 0.5)", 9.0, 3.0},          {"limit(arg, -1, 1)", 3.0, 1.0},
    {"limit(arg, 1, -1)", -3.0, -1.0},   {"limit(arg, -1, 1)", 0.5, 0.5},      {"if(arg > 1, 10, 20)", 2.0, 10.0},
    {"arg > 1 ? 10 : arg < 0 ? 30 : 20", 0.0, 20.0},                           {"arg^3^2", 2.0, 512.0},
    {"-arg^2 + 2^-arg", 2.0, -3.75},     {"arg**-1", 4.0, 0.25},               {"2 + 3*arg - arg/4", 4.0, 13.0},
    {"arg >= 2 && arg != 3 || 0", 2.0, 1.0},                                   {"!arg + (arg == 2) + (arg <= 1)", 2.0, 1.0},
    {"_pi + _e*arg", 1.0, 3.141592653589 + std::numbers::e},                   {"Pi*arg", 2.0, 2 * kPi},
};

TEST(CircuitExpression, FunctionsHaveTheirClosedFormsInParametersAndBSources) {
  for (const auto& [text, arg, expected] : kClosedForms) {
    // The tolerance of 1e-14 relative allows only the last bits to differ between a closed form
    // and the engine.
    const double tolerance = 1e-14 * std::max(1.0, std::fabs(expected));
    qsim::Expressions plain;
    plain.defineParameter("ARG", arg);
    EXPECT_NEAR(plain.probe(text).value, expected, tolerance) << ".param " << text;
    qsim::Expressions circuit;
    circuit.defineCircuitParameter("ARG", "V(a)");
    Stub stub;
    qsim::CircuitExpression source(text, circuit, stub);
    // ARG reads V(a), which is x[0]; the other four unknowns are zero.
    const double x[5] = {arg};
    EXPECT_NEAR(source.value(0.0, x), expected, tolerance) << "B source " << text;
  }
}

// A plain expression of one variable rounds as netlists' values always
// have: k*variable + m with k and m folded first, whole powers as products.
TEST(CircuitExpression, PlainExpressionsKeepTheirRounding) {
  // The expected lambdas spell out the folded form bit for bit. For "2*(3*time + 1)/4 - time", the
  // coefficient is 2*3/4 - 1 = 0.5 and the constant is 2*1/4 = 0.5. EXPECT_EQ then demands the
  // same rounding, not just a close value.
  const std::pair<const char*, double (*)(double)> cases[] = {
      {"(time - 0.1)*3", [](double t) { return t * 3.0 + -0.1 * 3.0; }},
      {"0.1*time*7", [](double t) { return t * (0.1 * 7.0); }},
      {"2*(3*time + 1)/4 - time", [](double t) { return t * 0.5 + 0.5; }},
      {"time^3 + time^2", [](double t) { return t * t * t + t * t; }},
  };
  qsim::Expressions expressions;
  for (const auto& [text, expected] : cases) {
    const int id = expressions.compile(text);
    for (const double t : {0.3, 0.7, 1.1, -2.9}) EXPECT_EQ(expressions.evaluate(id, t), expected(t)) << text << " at " << t;
  }
}

TEST(CircuitExpression, PlainExpressionsNameTheirMistakes) {
  qsim::Expressions expressions;
  // Names in messages are uppercased ('BB', 'FOO'). In "min(1, (2, 3))" the comma at 9 lies inside
  // plain parentheses rather than a function's, so it is refused even within min.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"2*", "Unexpected end of expression", 2},
      {"1,5", "',' outside the parentheses of a function: a decimal mark here is '.'", 1},
      {"2*bb", "unknown parameter 'BB'", 2},
      {"Foo(1)", "unknown function 'FOO'", 0},
      {"sin(1, 2)", "sin() takes 1 argument", 0},
      {"max()", "max() takes one argument or more", 0},
      {"V(a)", "unknown function 'V'", 0},
      {"min(1, (2, 3))", "',' outside the parentheses of a function: a decimal mark here is '.'", 9},
  };
  for (const auto& [text, message, position] : cases) {
    try {
      expressions.probe(text);
      ADD_FAILURE() << text << " compiled";
    } catch (const qsim::ExpressionError& error) {
      EXPECT_EQ(std::string(error.what()), message) << text;
      EXPECT_EQ(error.position, position) << text;
    }
  }
  // Nesting is bounded before it can exhaust the stack.
  const std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
  // 300 nested parentheses exceed the nesting bound, so parsing throws ExpressionError.
  EXPECT_THROW(expressions.probe(deep), qsim::ExpressionError);
}

}  // namespace
