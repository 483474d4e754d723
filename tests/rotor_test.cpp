// The rotor's rows as the host sees them: initial states, the torque balance
// through the flanges, and the outputs of the equation of motion.
#include <gtest/gtest.h>

#include "abi/variable_layout.h"
#include "transient.h"

namespace quorvel::testing {
namespace {

TEST(RotorInitialize, StatesFromInitialSpeedAndAngle) {
  const struct {
    const char* text;
    double momentum, angle;
  } cases[] = {
      {"", 0.0, 0.0},
      {",,,,,,,,,0.5,,,,,,,,,,,,,10,1", 5.0, 1.0},  // J = 0.5, OMEGA0 = 10, PHI0 = 1
      {",,,,,,,,,2,,,,,,,,,,,,,-3", -6.0, 0.0},
  };
  for (const auto& c : cases) {
    TestHost host;
    ASSERT_EQ(host.setup(c.text), StatusOk);
    host.setRhs(var::StickTorque, 7.0);
    host.setRhs(var::LimitFlow, 7.0);
    ASSERT_EQ(host.initialize(), StatusOk);
    EXPECT_EQ(host.x(var::AngularMomentum), c.momentum) << c.text;
    EXPECT_EQ(host.x(var::AngleState), c.angle) << c.text;
    EXPECT_EQ(host.rhs(var::StickTorque), 0.0);
    EXPECT_EQ(host.rhs(var::LimitFlow), 0.0);
  }
}

TEST(RotorEvaluate, OutputsFollowTheIterate) {
  TestHost host;
  ASSERT_EQ(host.setup(",,,,,,,,,0.5"), StatusOk);  // J = 0.5
  ASSERT_EQ(host.initialize(), StatusOk);
  // MI = 2 Nm with open flanges: MACX = MACC = 2 Nm, ALPHA = 4 rad/s^2.
  host.setX(var::MI, 2.0);
  host.setX(var::MACX, 2.0);
  host.setX(var::MACC, 2.0);
  host.setXdot(var::MACC, 3.0);
  host.setX(var::FrictionNode, 5.0);
  host.setX(var::AngleNode, 1.5);
  host.setX(var::GND, 0.5);
  ASSERT_EQ(host.evaluate({0.1, 1e-3, 1e3, 0.0, 1e-12}), StatusOk);
  EXPECT_EQ(host.output("MACX"), 2.0);
  EXPECT_EQ(host.output("MACC"), 2.0);
  EXPECT_EQ(host.output("ALPHA"), 4.0);
  EXPECT_EQ(host.output("dALPHA"), 6.0);
  EXPECT_EQ(host.output("OMEGA"), 4.5);  // measured against GND
  EXPECT_EQ(host.output("PHI"), 1.0);
  EXPECT_EQ(host.output("MFRC"), 0.0);
  EXPECT_EQ(host.rhs(var::GND), -2.0 - 4.5);
  EXPECT_EQ(host.rhs(var::AngleNode), 4.5);
  EXPECT_EQ(host.rhs(var::ShaftNode), 2.0);
  for (int row : {var::ROT1, var::ROT2, var::FrictionNode, var::StickNode, var::InertiaNode, var::AngleState})
    EXPECT_EQ(host.rhs(row), 0.0) << "row " << row;
}

TEST(RotorTransient, FlangeTorquesDriveTheInertia) {
  // Open windings (no intrinsic torque), 3 Nm into ROT1, 1 Nm taken at ROT2.
  const double J = 0.5;
  TestHost host;
  ASSERT_EQ(host.setup(",,,,,,,,,0.5"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  TransientRig rig(host);
  for (int pin : {var::A12, var::B12, var::C12, var::GND}) rig.holdNode(pin, 0.0);
  rig.injectFlow(var::ROT1, [](double) { return 3.0; });
  rig.injectFlow(var::ROT2, [](double) { return -1.0; });
  ASSERT_TRUE(rig.run(0.5, 0.01));
  EXPECT_NEAR(host.output("M1"), 3.0, 1e-9);
  EXPECT_NEAR(host.output("M2"), 1.0, 1e-9);
  EXPECT_NEAR(host.output("MACX"), 2.0, 1e-9);
  EXPECT_NEAR(host.output("MI"), 0.0, 1e-9);
  // The angular momentum grows by MACX = 2 Nms per second.
  EXPECT_NEAR(host.x(var::AngularMomentum), 1.0, 1e-9);
  EXPECT_NEAR(host.output("OMEGA"), 2.0 * 0.5 / J, 1e-9);
}

}  // namespace
}  // namespace quorvel::testing
