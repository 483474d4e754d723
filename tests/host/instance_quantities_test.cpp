// The outputs of the built plug-in that quorvel-sim reads as its variables,
// measured on a throwaway instance: unknowns and differences of two, never
// a quantity computed from them, and no report of the throwaway instance
// reaching the services that were active before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abi/variable_layout.h"
#include "devices/instance_quantities.h"

namespace {

using qsim::HostServices;
using qsim::PluginLibrary;
using qsim::VariableTerms;
namespace var = quorvel::var;

// Names looked up get references in order; `values` answers them by position.
struct RecordingServices final : HostServices {
  std::vector<std::string> reports;
  std::vector<std::string> names;
  std::vector<double> values;
  void report(int, const char* text) override { reports.emplace_back(text); }
  bool lookup(const char* text, double refs[2]) override {
    names.emplace_back(text);
    refs[0] = 1.0;
    refs[1] = static_cast<double>(names.size() - 1);
    return true;
  }
  double value(double, double ref2) override {
    const auto k = static_cast<std::size_t>(ref2);
    return k < values.size() ? values[k] : 0.0;
  }
  double characteristic(double, double, double) override { return 0.0; }
  const char* instanceName(quorvel::GlobalHandle) override { return "XM"; }
};

VariableTerms termsOf(const PluginLibrary& library, const std::string& text, const std::string& output) {
  RecordingServices services;
  const auto all = qsim::outputsAsVariables(library, "XM", text, services);
  return all.at(static_cast<std::size_t>(library.description().outputIndex(output) - 1));
}

TEST(InstanceQuantities, OutputsThatAreVariablesOrDifferencesOfTwo) {
  const PluginLibrary library(QUORVEL_PLUGIN);
  const std::string j02 = ",,,,,,,,,0.2";  // J = 0.2
  struct Case {
    std::string text;
    std::string output;
    VariableTerms expected;
  } cases[] = {
      {"", "I1D", {{var::I1D, 1.0}}},
      {"", "MACC", {{var::MACC, 1.0}}},
      {"", "V1A", {{var::A11, 1.0}, {var::A12, -1.0}}},
      {"", "OMEGA", {{var::FrictionNode, 1.0}, {var::GND, -1.0}}},
      {"", "PHI", {{var::AngleNode, 1.0}, {var::GND, -1.0}}},
      {"", "I1A", {}},   // a transform of I1D, I1Q, I1ZERO
      {"", "dV1A", {}},  // a difference of xdot
      {"", "MFRC", {}},
      {"", "R1", {}},    // a parameter
      {"", "ALPHA", {{var::MACC, 1.0}}},  // MACC / J with J = 1: MACC itself
      {j02, "ALPHA", {}},
      {j02, "OMEGA", {{var::FrictionNode, 1.0}, {var::GND, -1.0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(termsOf(library, c.text, c.output), c.expected) << c.text << " " << c.output;
}

TEST(InstanceQuantities, TheThrowawayInstanceTalksOnlyToItsOwnServices) {
  const PluginLibrary library(QUORVEL_PLUGIN);
  RecordingServices active, probe;
  probe.values = {-1.0, 1.0};  // PHIU below PHIL: the instance reports and repairs them
  PluginLibrary::setActiveServices(&active);
  const auto terms = qsim::outputsAsVariables(library, "XM", ",,,,,,,,,,,,,,,,,,,,,,,,hi,lo", probe);
  EXPECT_EQ(PluginLibrary::setActiveServices(nullptr), &active);
  EXPECT_TRUE(active.reports.empty() && active.names.empty());
  EXPECT_EQ(probe.names, (std::vector<std::string>{"hi", "lo"}));
  ASSERT_FALSE(probe.reports.empty());
  EXPECT_NE(probe.reports.front().find("Quorvel - XM"), std::string::npos) << probe.reports.front();
  EXPECT_FALSE(terms.at(static_cast<std::size_t>(library.description().outputIndex("PHI") - 1)).empty());
}

}  // namespace
