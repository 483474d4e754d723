// The Jacobian against central differences of the residual with every
// element enabled, in each of the elements' states.
#include <gtest/gtest.h>

#include <random>

#include "element_harness.h"
#include "residual.h"

namespace quorvel::testing {
namespace {

// Cells where the Jacobian is deliberately not the derivative of the
// residual:
// - the electrical rows depend on x[8] through the rotor angle but carry no
//   column-8 entry, and the intrinsic-torque coupling's column-8 entries
//   have no rhs term: (0..5, 8), (12, 8), (13, 8), (21, 8) and (8, 8);
// - the characteristic friction's entries hold the secant slope since the
//   accepted step, not the derivative. The characteristic here is linear
//   through the accepted point (0, 0), so both agree, except at a speed
//   equal to the accepted one, where the secant is 0: there the friction
//   cells (19, 19), (19, 8), (8, 19) are exceptions too.
std::vector<Cell> documentedExceptions(bool atAcceptedSpeed) {
  std::vector<Cell> cells;
  for (int row : {0, 1, 2, 3, 4, 5, var::I1D, var::I1Q, var::ShaftNode, var::GND}) cells.push_back({row, var::GND});
  if (atAcceptedSpeed)
    for (const Cell& c : {Cell{var::FrictionNode, var::FrictionNode}, Cell{var::FrictionNode, var::GND},
                          Cell{var::GND, var::FrictionNode}})
      cells.push_back(c);
  return cells;
}

TEST(ElementJacobian, AgreesWithTheResidualInEveryElementState) {
  struct Variant {
    const char* name;
    const char* omega0;
    const char* phi0;
    double omega, phi, macx;
    int clbOutside, sticking, atUpper;
  };
  const Variant variants[] = {
      {"turning, outside the Coulomb range, free", "2", "0.5", 2.0, 0.5, 1.0, 1, 0, 0},
      {"inside the Coulomb range", "0.2", "0.5", 0.2, 0.5, 9.0, 0, 0, 0},
      {"sticking", "0", "0.5", 0.005, 0.5, 1.0, 0, 1, 0},
      {"held at the upper limit", "0", "10", 0.0, 10.0, 2.0, 0, 1, 1},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    TestHost host;
    host.characteristics["fric"] = [](double w) { return 0.4 * w; };
    const std::string text = parameterText({{Param::KVSC, "0.3"},     {Param::KMUL, "0.5"},
                                            {Param::KEXP, "1.5"},     {Param::MCLB, "1"},
                                            {Param::OMEGACLB, "0.5"}, {Param::OMEGASTK, "0.01"},
                                            {Param::MSTK, "5"},       {Param::KSTK, "100"},
                                            {Param::MFRCCH, "fric"},  {Param::MEXT, "0.7"},
                                            {Param::OMEGA0, v.omega0}, {Param::PHI0, v.phi0},
                                            {Param::PHIU, "10"},      {Param::PHIL, "-10"}});
    ASSERT_EQ(host.setup(text.c_str()), StatusOk);
    ASSERT_EQ(host.initialize(), StatusOk);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < kVariableCount; ++i) {
      host.setX(i, u(rng));
      host.setXdot(i, 20.0 * u(rng));
    }
    // The rotor's iterate; the stick and limit nodes sit on ground so that
    // the rigid couplings carry no large terms that would drown the
    // differences of the other rows.
    host.setX(var::GND, 0.0);
    host.setX(var::FrictionNode, v.omega);
    host.setX(var::AngleNode, v.phi);
    host.setX(var::MACX, v.macx);
    host.setX(var::StickNode, v.atUpper ? 0.0 : v.omega);
    host.setX(var::LimitNode, 0.0);
    // At the minimum step the states are taken without rejection.
    const EvaluateInputs inputs{0.25, 1e-3, 1e3, 1.0, 1e-3};
    for (const Mismatch& m : compareWithFiniteDifferences(host, inputs, documentedExceptions(v.omega == 0.0), 1e-6))
      ADD_FAILURE() << "(" << m.row << "," << m.column << ") assembled " << m.assembled << ", finite difference "
                    << m.finiteDifference;
    const InstanceBlock b = host.block();
    EXPECT_EQ(bytesOf(b.enableFlags), std::vector<std::uint8_t>(sizeof(EnableFlags), 1));
    EXPECT_EQ(b.clbOutside, v.clbOutside);
    EXPECT_EQ(b.sticking, v.sticking);
    EXPECT_EQ(b.atUpper, v.atUpper);
  }
}

}  // namespace
}  // namespace quorvel::testing
