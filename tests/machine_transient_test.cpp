// The machine in short backward-Euler transients, driven as a host drives it:
// Initialize, Newton iterations of Evaluate, AcceptStep.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "abi/variable_layout.h"
#include "transient.h"

namespace quorvel::testing {
namespace {

constexpr double kPi = std::numbers::pi;

// Star connection (the secondary pins held at 0 V) and the mechanical
// reference tied to the host's ground.
void starPointAndGround(TransientRig& rig) {
  for (int pin : {var::A12, var::B12, var::C12, var::GND}) rig.holdNode(pin, 0.0);
}

TEST(MachineTransient, OpenCircuitVoltageIsKeTimesSpeed) {
  const double ke = 0.8, omega = 40.0;
  TestHost host;
  host.values = {{"w", omega}};
  // R1, L1D, L1Q, L1ZERO, KE, P; OMEGA0 = w so the speed source meets a turning rotor.
  ASSERT_EQ(host.setup("0.5,0.01,0.012,0.002,0.8,3,,,,0.05,,,,,,,,,,,,,w"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  TransientRig rig(host);
  starPointAndGround(rig);
  rig.holdNode(var::ROT1, omega);
  double peak = 0.0;
  ASSERT_TRUE(rig.run(0.02, 1e-4, [&](const TransientRig&) {
    EXPECT_NEAR(host.output("OMEGA"), omega, 1e-9);
    EXPECT_NEAR(host.output("V1D"), 0.0, 1e-9);
    EXPECT_NEAR(host.output("V1Q"), ke * omega, 1e-9 * ke * omega);
    EXPECT_NEAR(host.output("I1A"), 0.0, 1e-9);
    peak = std::max(peak, std::fabs(host.output("V1A")));
  }));
  // The phase voltage swings with amplitude KE * OMEGA at P times the rotor
  // frequency; 0.02 s at 120 rad/s electrical covers the peak closely.
  EXPECT_NEAR(peak, ke * omega, 1e-3 * ke * omega);
  EXPECT_NEAR(host.output("PHI"), omega * 0.02, 1e-9);
  EXPECT_NEAR(host.output("M1"), 0.0, 1e-9);
}

TEST(MachineTransient, RotorAcceleratesAsTheTorqueBalanceSays) {
  const double J = 0.02, amplitude = 20.0, frequency = 5.0;
  TestHost host;
  ASSERT_EQ(host.setup("0.5,0.01,0.012,0.002,0.8,2,,,,0.02"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  TransientRig rig(host);
  starPointAndGround(rig);
  for (int phase = 0; phase < 3; ++phase)
    rig.holdNode(var::A11 + phase, [=](double t) {
      return amplitude * std::cos(2 * kPi * frequency * t - 2 * kPi / 3 * phase);
    });

  double previousOmega = 0.0, previousPhi = 0.0, previousTime = 0.0;
  int steps = 0;
  ASSERT_TRUE(rig.run(0.3, 1e-3, [&](const TransientRig& r) {
    const double h = r.time() - previousTime;
    const double omega = host.output("OMEGA");
    const double mi = host.output("MI");
    // Backward Euler on J dOMEGA/dt = MACC, MACC = MI with open flanges.
    EXPECT_NEAR(J * (omega - previousOmega) / h, mi, 1e-6 * std::max(1.0, std::fabs(mi)));
    EXPECT_NEAR(host.output("MACC"), mi, 1e-7 * std::max(1.0, std::fabs(mi)));
    EXPECT_NEAR(host.output("ALPHA"), mi / J, 1e-6 * std::max(1.0, std::fabs(mi / J)));
    EXPECT_NEAR((host.output("PHI") - previousPhi) / h, omega, 1e-6 * std::max(1.0, std::fabs(omega)));
    previousOmega = omega;
    previousPhi = host.output("PHI");
    previousTime = r.time();
    ++steps;
  }));
  EXPECT_GE(steps, 300);
  EXPECT_GT(std::fabs(previousOmega), 0.1) << "the supply sets the rotor in motion";
  EXPECT_NEAR(host.x(var::AngularMomentum), J * previousOmega, 1e-9);
}

}  // namespace
}  // namespace quorvel::testing
