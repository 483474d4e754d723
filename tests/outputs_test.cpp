// FindOutput and GetOutput as a host uses them: names to OutputIndex, and
// an OutputIndex passed as a double, of any value, to the output's value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "component/number_parser.h"
#include "component/description_table.h"
#include "test_host.h"

extern "C" quorvel::NodeInfo* QUORVEL_CALL ListNodeInfo2(std::uint32_t index);

namespace quorvel::testing {
namespace {

// Outputs 1 to 53 deliver InstanceBlock fields, 54 to 77 parameter values;
// the table says which (the golden listing of ListNodeInfo2 pins the names).
constexpr int kFieldOutputCount = 53;
static_assert(kOutputs[kFieldOutputCount - 1].parameter < 0 && kOutputs[kFieldOutputCount].parameter >= 0);

double& fieldOfOutput(InstanceBlock& b, int k) {
  return *reinterpret_cast<double*>(reinterpret_cast<unsigned char*>(&b) + kOutputs[k - 1].fieldOffset);
}
int slotOfOutput(int k) { return kOutputs[static_cast<std::size_t>(k - 1)].parameter; }

// A parameter text giving slot i the value 100 + i.
std::string distinctParameters() {
  std::string text;
  for (int i = 0; i < kParameterCount; ++i) {
    if (i > 0) text += ',';
    text += std::to_string(100 + i);
  }
  return text;
}

// Value that output k delivers once every field output holds 1000 + k (the
// parameters as the parser reads 100 + i, digit by digit).
double marked(int k) {
  if (k <= kFieldOutputCount) return 1000.0 + k;
  return ParseNumber(std::to_string(100 + slotOfOutput(k)).c_str()).value;
}

void markFieldOutputs(TestHost& host) {
  host.editBlock([](InstanceBlock& b) {
    for (int k = 1; k <= kFieldOutputCount; ++k) fieldOfOutput(b, k) = 1000.0 + k;
  });
}

TEST(Outputs, FindOutputByExactName) {
  TestHost host;
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  const struct {
    const char* name;
    double index;
  } cases[] = {{"V1A", 1},  {"PHIL", 77},   {"R1", 54},     {"dALPHA", 40},     {"MFRCCH_VAL", 52},
               {"MEXT_VAL", 53}, {"MFRCCH", 0}, {"MEXT", 0}, {"dalpha", 0},      {"v1a", 0},
               {"V1A ", 0}, {" V1A", 0},    {"V1", 0},      {"", 0},            {"GND", 0}};
  for (const auto& c : cases) {
    double index = -1.0;
    EXPECT_EQ(host.findOutput(c.name, index), StatusOk) << c.name;
    EXPECT_EQ(index, c.index) << "'" << c.name << "'";
  }
  // Output k is the name of description entry 34 + k.
  for (std::uint32_t k = 1; k <= 77; ++k) {
    const std::string name = ListNodeInfo2(34 + k)->name;
    double index = -1.0;
    EXPECT_EQ(host.findOutput(name.c_str(), index), StatusOk);
    EXPECT_EQ(index, static_cast<double>(k)) << name;
  }
  EXPECT_TRUE(host.reports.empty());
}

TEST(Outputs, GetOutputDeliversEachFieldAndParameter) {
  TestHost host;
  ASSERT_EQ(host.setup(distinctParameters().c_str()), StatusOk);
  markFieldOutputs(host);
  for (int k = 1; k <= 77; ++k) {
    double value = 0.0;
    EXPECT_EQ(host.getOutput(k, value), StatusOk);
    EXPECT_EQ(value, marked(k)) << "output " << k;
  }
}

TEST(Outputs, IndexConversionOfTheHostsDouble) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int selects;  // outside 1..77: no output
  } cases[] = {
      {1.0, 1},          {77.0, 77},        {7.9, 7},          {41.999, 41},      {77.99, 77},
      {65537.0, 1},      {65536.0 + 54, 54}, {-65536.0 + 54, 54}, {0.0, 0},      {0.999, 0},
      {-0.5, 0},         {78.0, 78},        {-1.0, 65535},     {2147483647.9, 65535}, {-2147483648.9, 0},
      {4294967297.0, 0}, {1e300, 0},        {-1e300, 0},       {inf, 0},          {-inf, 0},
      {nan, 0},          {-nan, 0},
  };
  TestHost host;
  ASSERT_EQ(host.setup(distinctParameters().c_str()), StatusOk);
  markFieldOutputs(host);
  for (const auto& c : cases) {
    double value = -1.0;
    const std::int32_t status = host.getOutput(c.in, value);
    if (c.selects >= 1 && c.selects <= 77) {
      EXPECT_EQ(status, StatusOk) << c.in;
      EXPECT_EQ(value, marked(c.selects)) << c.in;
    } else {
      EXPECT_EQ(status, StatusBadOutputIndex) << c.in;
      EXPECT_EQ(std::signbit(value), false) << c.in;
      EXPECT_EQ(value, 0.0) << c.in;
    }
  }
  EXPECT_TRUE(host.reports.empty());
}

TEST(Outputs, AfterSetupComputedOutputsAreZeroAndParametersTheirValues) {
  TestHost host;
  host.values["Lq"] = 0.75;
  ASSERT_EQ(host.setup("2,,Lq"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  for (int i = 0; i < kVariableCount; ++i) host.setX(i, 0.5 + i);
  ASSERT_EQ(host.evaluate({.time = 1e-3}), StatusOk);
  EXPECT_NE(host.output("OMEGA"), 0.0) << "the instance has run";

  // Set up again: a host that does so releases first.
  ASSERT_EQ(host.release(), StatusOk);
  ASSERT_EQ(host.setup("3,0.25"), StatusOk);
  for (int k = 1; k <= 77; ++k) {
    double value = -1.0;
    EXPECT_EQ(host.getOutput(k, value), StatusOk);
    const double expected = k <= kFieldOutputCount ? 0.0
                            : k == 54               ? 3.0
                            : k == 55               ? 0.25
                                                    : kParameters[static_cast<std::size_t>(slotOfOutput(k))].defaultValue;
    EXPECT_EQ(value, expected) << "output " << k;
  }
}

}  // namespace
}  // namespace quorvel::testing
