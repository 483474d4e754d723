#include "devices/instance_quantities.h"

#include "expressions/expressions.h"
#include "abi/variable_layout.h"

namespace qsim {

namespace {

namespace var = quorvel::var;

struct Combination {
  const char* output;
  int plus;
  int minus;  // -1: none
};

constexpr Combination kCombinations[] = {
    {"V1A", var::A11, var::A12},     {"V1B", var::B11, var::B12},     {"V1C", var::C11, var::C12},
    {"V1ALPHA", var::V1ALPHA, -1},   {"V1BETA", var::V1BETA, -1},     {"V1ZERO", var::V1ZERO, -1},
    {"I1D", var::I1D, -1},           {"I1Q", var::I1Q, -1},           {"I1ZERO", var::I1ZERO, -1},
    {"PSI1D", var::PSI1D, -1},       {"PSI1Q", var::PSI1Q, -1},       {"PSI1ZERO", var::PSI1ZERO, -1},
    {"MI", var::MI, -1},             {"OMEGA", var::FrictionNode, var::GND},
    {"PHI", var::AngleNode, var::GND}, {"M1", var::M1, -1},           {"M2", var::M2, -1},
    {"MACX", var::MACX, -1},         {"MACC", var::MACC, -1},
};

constexpr const char* kPins[] = {"A11", "B11", "C11", "A12", "B12", "C12", "ROT1", "ROT2", "GND"};
constexpr int kVariables = 33;

}  // namespace

std::vector<std::pair<int, double>> outputAsVariables(const Description& description, int variableCount,
                                                      const std::string& output) {
  if (variableCount != kVariables || description.pins.size() != std::size(kPins)) return {};
  for (std::size_t k = 0; k < description.pins.size(); ++k)
    if (description.pins[k].name != kPins[k]) return {};
  const std::string upper = toUpper(output);
  for (const auto& c : kCombinations) {
    if (upper != c.output) continue;
    if (c.minus < 0) return {{c.plus, 1.0}};
    return {{c.plus, 1.0}, {c.minus, -1.0}};
  }
  return {};
}

}  // namespace qsim
