// The electrical machine as a machine engineer checks it: initial d/q state,
// electrical angle, and the steady state of the d/q equations.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "abi/variable_layout.h"
#include "test_host.h"

namespace quorvel::testing {
namespace {

constexpr double kPi = std::numbers::pi;

// P, the initial currents and PHI0 come from the host by name, so that the
// test's doubles reach the component unchanged.
void setUpMachine(TestHost& host, double P, double phi0, double ia, double ib, double ic) {
  host.values = {{"p", P}, {"phi0", phi0}, {"ia", ia}, {"ib", ib}, {"ic", ic}};
  // R1, L1D, L1Q, L1ZERO, KE, P, I1A0, I1B0, I1C0, J, 12 friction items, OMEGA0, PHI0
  ASSERT_EQ(host.setup("1,0.5,0.5,0.05,1,p,ia,ib,ic,1,,,,,,,,,,,,,,phi0"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
}

TEST(ElectricalInitialState, PhaseCurrentsTransformToDq) {
  const struct {
    double P, phi0, ia, ib, ic;
    double d, q, zero;
  } cases[] = {
      {1, 0, 0, 0, 0, 0, 0, 0},
      {1, 0, 1, -0.5, -0.5, 1, 0, 0},          // balanced set on the d axis
      {1, kPi / 2, 1, -0.5, -0.5, 0, -1, 0},   // rotor a quarter turn on
      {2, kPi / 4, 1, -0.5, -0.5, 0, -1, 0},   // the same electrical angle with two pole pairs
      {1, 0.3, 1, 1, 1, 0, 0, 1},              // pure zero sequence
  };
  for (const auto& c : cases) {
    TestHost host;
    setUpMachine(host, c.P, c.phi0, c.ia, c.ib, c.ic);
    EXPECT_NEAR(host.x(var::I1D), c.d, 1e-15) << c.P << " " << c.phi0;
    EXPECT_NEAR(host.x(var::I1Q), c.q, 1e-15) << c.P << " " << c.phi0;
    EXPECT_NEAR(host.x(var::I1ZERO), c.zero, 1e-15);
    // PSI1D = KE/P + L1D*I1D; the magnet flux linkage halves with two pole pairs.
    EXPECT_NEAR(host.x(var::PSI1D), 1.0 / c.P + 0.5 * c.d, 1e-15);
    EXPECT_NEAR(host.x(var::PSI1Q), 0.5 * c.q, 1e-15);
    EXPECT_NEAR(host.x(var::PSI1ZERO), 0.05 * c.zero, 1e-15);
    EXPECT_EQ(host.rhs(var::PSI1D), 1.0 / c.P);
  }
}

TEST(ElectricalAngle, ReducedByWholeTurns) {
  const double twoPi = 6.283185307179586;
  const struct {
    double P, phi0, theta;
  } cases[] = {
      {1, 2 * twoPi, 0.0},          // 4 pi reduces to 0 exactly
      {1, twoPi, twoPi},            // the test is strict: 2 pi stays
      {1, -twoPi, -twoPi},
      {1, -7.0, -7.0 + twoPi},
      {2, 1.0, 2.0},                // P doubles the angle
      {1, 10.0, 10.0 - twoPi},
  };
  for (const auto& c : cases) {
    TestHost host;
    setUpMachine(host, c.P, c.phi0, 0, 0, 0);
    const InstanceBlock b = host.block();
    EXPECT_EQ(b.electricalAngle, c.theta) << c.P << " * " << c.phi0;
    EXPECT_EQ(b.sinElectricalAngle, std::sin(c.theta));
    EXPECT_EQ(b.cosElectricalAngle, std::cos(c.theta));
  }
}

TEST(ElectricalAngle, TurnCountsBeyondThirtyTwoBitsStayFinite) {
  for (double phi0 : {1.4e10, -1.4e10, 1e16, -1e16}) {
    TestHost host;
    setUpMachine(host, 1e16, phi0, 0, 0, 0);
    const InstanceBlock b = host.block();
    EXPECT_LE(std::fabs(b.electricalAngle), 6.283185307179586) << phi0;
    EXPECT_NEAR(b.sinElectricalAngle * b.sinElectricalAngle + b.cosElectricalAngle * b.cosElectricalAngle, 1.0, 1e-15);
  }
}

// A steady operating point written into x by hand: constant speed, I1D = 0,
// I1Q = I, the voltages that the d/q equations demand.
struct OperatingPoint {
  double R1 = 0.4, L1D = 0.02, L1Q = 0.03, KE = 0.8, P = 2;
  double omega = 30.0, current = 5.0, phi = 0.7;
};

TEST(ElectricalSteadyState, TorqueAndPowerBalance) {
  const OperatingPoint op;
  TestHost host;
  char text[128];
  std::snprintf(text, sizeof text, "%g,%g,%g,0.01,%g,%g", op.R1, op.L1D, op.L1Q, op.KE, op.P);
  ASSERT_EQ(host.setup(text), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);

  const double w = op.P * op.omega;
  const double psiD = op.KE / op.P, psiQ = op.L1Q * op.current;
  const double vd = -w * psiQ, vq = op.R1 * op.current + w * psiD;
  const double theta = op.P * op.phi, s = std::sin(theta), c = std::cos(theta);
  const double valpha = c * vd - s * vq, vbeta = s * vd + c * vq;
  const double sqrt3 = std::sqrt(3.0);
  const double va = valpha, vb = -0.5 * valpha + sqrt3 / 2 * vbeta, vc = -0.5 * valpha - sqrt3 / 2 * vbeta;
  const double mi = 1.5 * op.P * psiD * op.current;
  const double x[] = {va, vb, vc, 0, 0, 0, op.omega, op.omega, 0, valpha, vbeta, 0, 0, op.current, 0, psiD, psiQ, 0,
                      mi, op.omega, op.phi, op.omega, 0, op.omega, op.phi};
  for (int i = 0; i < 25; ++i) host.setX(i, x[i]);
  host.setX(var::MACX, mi);
  host.setX(var::MACC, mi);
  host.setX(var::AngleState, op.phi);
  ASSERT_EQ(host.evaluate({0.1, 1e-3, 1e3, 1.0, 1e-12}), StatusOk);

  for (int row = var::V1ALPHA; row <= var::MI; ++row) EXPECT_NEAR(host.rhs(row), 0.0, 1e-12) << "row " << row;
  EXPECT_NEAR(host.rhs(var::ShaftNode), mi, 1e-12);
  const double ia = host.output("I1A"), ib = host.output("I1B"), ic = host.output("I1C");
  EXPECT_NEAR(host.rhs(var::A11), -ia, 1e-12);
  EXPECT_NEAR(host.rhs(var::C12), ic, 1e-12);
  EXPECT_NEAR(ia + ib + ic, 0.0, 1e-12);

  EXPECT_NEAR(host.output("V1D"), vd, 1e-12);
  EXPECT_NEAR(host.output("V1Q"), vq, 1e-12);
  EXPECT_NEAR(host.output("MI"), 1.5 * op.KE * op.current, 1e-12);
  const double power = 1.5 * (host.output("V1D") * host.output("I1D") + host.output("V1Q") * host.output("I1Q"));
  EXPECT_NEAR(power, host.output("MI") * op.omega + 1.5 * op.R1 * op.current * op.current, 1e-9);
  // The phase quantities carry the same power.
  EXPECT_NEAR(power, va * ia + vb * ib + vc * ic, 1e-9);
}

// The pin rows and the d/q voltage rows say in the solver's terms what the
// outputs say to the user: at any iterate the right-hand side of a pin row
// is minus the phase current delivered as an output, and that of the d and
// q rows is minus the voltage equation written with the outputs.
TEST(ElectricalRows, AgreeWithTheOutputsAtAnIterate) {
  TestHost host;
  ASSERT_EQ(host.setup("0.7,0.03,0.05,0.01,1.3,2"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  for (int i = 0; i < kVariableCount; ++i) {
    host.setX(i, std::sin(1.7 * i + 0.4));
    host.setXdot(i, 20.0 * std::cos(0.9 * i));
  }
  ASSERT_EQ(host.evaluate({.time = 1e-3}), StatusOk);
  const struct {
    int primary, secondary;
    const char* current;
  } phases[] = {{var::A11, var::A12, "I1A"}, {var::B11, var::B12, "I1B"}, {var::C11, var::C12, "I1C"}};
  for (const auto& p : phases) {
    EXPECT_NEAR(host.rhs(p.primary), -host.output(p.current), 1e-14) << p.current;
    EXPECT_NEAR(host.rhs(p.secondary), host.output(p.current), 1e-14) << p.current;
  }
  const double R1 = 0.7;
  const double w = 2.0 * host.output("OMEGA");
  EXPECT_NEAR(host.rhs(var::I1D), -(R1 * host.output("I1D") - host.output("V1D") + host.output("dPSI1D") -
                                    w * host.output("PSI1Q")),
              1e-13);
  EXPECT_NEAR(host.rhs(var::I1Q), -(R1 * host.output("I1Q") - host.output("V1Q") + host.output("dPSI1Q") +
                                    w * host.output("PSI1D")),
              1e-13);
}

}  // namespace
}  // namespace quorvel::testing
