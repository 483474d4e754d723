// Expressions of circuit quantities: their derivatives from the tape
// against central differences of their values, over every function and
// operator that has one, at points away from kinks; and the names they
// refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "expressions/circuit_expression.h"

namespace {

// V(A) is x[0], V(B) x[1], I(VX) x[2], XM.OMEGA x[3] - x[4]; XM.MFRC is a
// kept value the expression cannot differentiate.
class Stub final : public qsim::CircuitResolver {
 public:
  qsim::CircuitInput voltage(const std::string& node) override {
    if (node == "0") return {};
    if (node == "A") return {{{0, 1.0}}, nullptr, ""};
    if (node == "B") return {{{1, 1.0}}, nullptr, ""};
    throw qsim::ExpressionError("unknown node '" + node + "'", -1);
  }
  qsim::CircuitInput current(const std::string& device) override {
    if (device == "VX") return {{{2, 1.0}}, nullptr, ""};
    if (device == "BI") return {{}, nullptr, "2*V(a)*V(b)"};
    throw qsim::ExpressionError("no current of '" + device + "'", -1);
  }
  qsim::CircuitInput instanceQuantity(const std::string& instance, const std::string& output) override {
    if (instance == "XM" && output == "OMEGA") return {{{3, 1.0}, {4, -1.0}}, nullptr, ""};
    if (instance == "XM" && output == "MFRC") return {{}, &kept, ""};
    throw qsim::ExpressionError("unknown output", -1);
  }
  double kept = 0.25;
};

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
};

TEST(CircuitExpression, DerivativesAgreeWithCentralDifferences) {
  qsim::Expressions expressions;
  Stub stub;
  for (const char* text : kExpressions) {
    qsim::CircuitExpression expression(text, expressions, stub);
    std::vector<double> x = {0.7, 0.45, -1.3, 12.0, 2.0};
    const double value = expression.differentiate(0.01, x.data());
    EXPECT_DOUBLE_EQ(value, expression.value(0.01, x.data())) << text;
    for (std::size_t k = 0; k < expression.unknowns().size(); ++k) {
      const auto u = static_cast<std::size_t>(expression.unknowns()[k]);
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
  EXPECT_DOUBLE_EQ(expression.differentiate(0.0, x), 0.75);
  EXPECT_FALSE(expression.readsUnknowns());
}

TEST(CircuitExpression, ParametersTablesAndScaleFactors) {
  qsim::Expressions expressions;
  expressions.defineParameter("KP", 2.0);
  expressions.defineDynamicParameter("RAMP", "1k*time");
  expressions.defineTable({"CURVE", {{0.0, 0.0}, {1.0, 10.0}}});
  Stub stub;
  qsim::CircuitExpression expression("KP*V(a) + RAMP + curve(V(b)) + 5m", expressions, stub);
  const double x[5] = {1.0, 0.5, 0.0, 0.0, 0.0};
  EXPECT_NEAR(expression.differentiate(2e-3, x), 2.0 + 2.0 + 5.0 + 5e-3, 1e-12);
  ASSERT_EQ(expression.unknowns().size(), 2u);
  EXPECT_DOUBLE_EQ(expression.derivatives()[0], 2.0);
  EXPECT_DOUBLE_EQ(expression.derivatives()[1], 10.0);
}

TEST(CircuitExpression, MistakesNameTheirPlace) {
  qsim::Expressions expressions;
  Stub stub;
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
  for (const char* text : {"V(a)", "2 * i (VX)", "XM.OMEGA", "speed*2"}) EXPECT_TRUE(qsim::readsCircuit(text, expressions)) << text;
  for (const char* text : {"time*2", "1.5e3", "vmax(2)", "sin(iv)"}) EXPECT_FALSE(qsim::readsCircuit(text, expressions)) << text;
}

}  // namespace
