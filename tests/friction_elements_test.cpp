// Viscous, polynomial, Coulomb, characteristic friction and the external
// torque: their torques and slopes, the Coulomb region machine, the rapid-
// change events, the host's characteristic, and a rotor that has to overcome
// Coulomb friction to start.
#include <gtest/gtest.h>

#include <cmath>

#include "element_harness.h"
#include "mechanics/numeric_helpers.h"

namespace quorvel::testing {
namespace {

TEST(PolynomialFriction, TorqueAndSlope) {
  struct Case {
    double kmul, kexp, omega, torque, slope;
  };
  const Case cases[] = {
      {0.1, 2, -3, -0.9, 0.6}, {2, 1, -1.5, -3, 2}, {2, 1, 0, 0, 2},  {2, 0, 0.3, 2, 0},
      {2, 0, 0, 0, 0},         {2, 0, -0.3, -2, 0}, {1, 0.5, 0, 0, 0}, {1e20, 2, 3, 1e16, 1e16},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::KMUL) = c.kmul;
    local.value(Param::KEXP) = c.kexp;
    local.block.OMEGA = c.omega;
    local.call(PolynomialFrictionElement, OpUpdate);
    local.call(PolynomialFrictionElement, OpStampJacobian);
    local.call(PolynomialFrictionElement, OpStampRhs);
    EXPECT_DOUBLE_EQ(local.block.MFRCPOL, c.torque) << c.kmul << " " << c.kexp << " " << c.omega;
    const JacobianArrays j = local.jacobian();
    const double expected[4] = {c.slope, -c.slope, -c.slope, c.slope};
    for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(j.value(local.entry(PatternPolynomial, k)), expected[k]) << c.kmul << " " << c.omega;
    EXPECT_DOUBLE_EQ(local.vectors().rhs[var::GND], c.torque);
    EXPECT_DOUBLE_EQ(local.vectors().rhs[var::FrictionNode], -c.torque);
  }
}

TEST(PolynomialFriction, FirstSlopeAtTheInitialSpeedOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    LocalInstance local;
    local.value(Param::KMUL) = 1;
    local.value(Param::KEXP) = 2;
    local.value(Param::OMEGA0) = -4;
    local.block.enableFlags.polynomialEnabled = enabled;
    local.call(PolynomialFrictionElement, OpDeclarePattern);
    EXPECT_EQ(local.jacobian().value(local.entry(PatternPolynomial)), enabled ? 8.0 : 0.0);
    EXPECT_EQ(local.jacobian().flags(local.entry(PatternPolynomial)), EntryInRhs);
  }
}

// (accepted torque, accepted rate) against this iteration's torque with
// KMUL = 1, KEXP = 1 (torque = OMEGA) and a step of 1 ms.
TEST(PolynomialFriction, RapidChangeRaisesTheEvent) {
  struct Case {
    double accepted, rateAccepted, omega;
    bool event;
  };
  const Case cases[] = {
      {0, 0, 0, false},    {0, 0, 0.5, true},   {1, 0, -1, true},     {1, 0, 2, false},
      {5, 0, 11, false},   {5, 0, 11.01, true},  {1, 100, 2, true},    {1, 900, 2, false},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::KMUL) = 1;
    local.value(Param::KEXP) = 1;
    local.block.polAccepted = c.accepted;
    local.block.polRateAccepted = c.rateAccepted;
    local.block.OMEGA = c.omega;
    local.call(PolynomialFrictionElement, OpUpdate);
    EXPECT_EQ(local.block.eventFlags.polEvent, c.event ? 1 : 0) << c.accepted << " " << c.rateAccepted << " " << c.omega;
    EXPECT_DOUBLE_EQ(local.block.polRate, (c.omega - c.accepted) / 1e-3);
  }
}

TEST(ViscousFriction, TorqueAndEntries) {
  LocalInstance local;
  local.value(Param::KVSC) = 0.2;
  local.block.OMEGA = 5;
  local.call(ViscousFrictionElement, OpUpdate);
  local.call(ViscousFrictionElement, OpStampJacobian);
  EXPECT_DOUBLE_EQ(local.block.MVSC, 1.0);
  const double expected[4] = {0.2, -0.2, -0.2, 0.2};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(local.jacobian().value(local.entry(PatternViscous, k)), expected[k]);
  EXPECT_EQ(local.vectors().rhs[var::GND], 0.0);  // linear: the host forms its residual
}

// MCLB = 2, OMEGACLB = 0.5 unless the case says otherwise.
TEST(CoulombFriction, TorqueAndSlopeOfEachRegion) {
  struct Case {
    int outside, signAccepted;
    double omega, band, mclb, torque, slope;
  };
  const Case cases[] = {
      {0, 0, 0.25, 0.5, 2, 1, 4},    {0, 0, -0.5, 0.5, 2, -2, 4},  {1, 1, 0.75, 0.5, 2, 2, 0},
      {1, -1, -5, 0.5, 2, -2, 0},    {0, 0, 0, 0, 2, 0, 0},        {0, 0, 1e-21, 1e-20, 1, 1e-5, 1e16},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::MCLB) = c.mclb;
    local.value(Param::OMEGACLB) = c.band;
    local.block.clbOutside = local.block.clbOutsideAccepted = static_cast<std::uint8_t>(c.outside);
    local.block.clbSignAccepted = c.signAccepted;
    local.block.OMEGA = c.omega;
    local.vectors().x.set(var::FrictionNode, c.omega);
    for (unsigned op : {OpUpdate, OpUpdateCoefficients, OpStampJacobian, OpStampRhs})
      local.call(CoulombFrictionElement, op);
    EXPECT_EQ(local.block.clbOutside, c.outside) << c.omega;
    EXPECT_DOUBLE_EQ(local.block.MFRCCLB, c.torque) << c.omega;
    EXPECT_DOUBLE_EQ(local.block.clbConductance, c.slope) << c.omega;
    EXPECT_DOUBLE_EQ(local.jacobian().value(local.entry(PatternCoulomb)), c.slope) << c.omega;
    EXPECT_DOUBLE_EQ(local.vectors().rhs[var::GND], c.torque) << c.omega;
    EXPECT_DOUBLE_EQ(local.vectors().rhs[var::FrictionNode], -c.torque) << c.omega;
  }
}

// (accepted region and sign, region set by an earlier iteration, OMEGA)
// -> (region, clbEvent, clbRangeMissed). OMEGACLB = 0.5 unless given.
TEST(CoulombFriction, RegionMachine) {
  struct Case {
    int outsideAccepted, signAccepted, outsideBefore;
    double omega, band;
    int outside, event, missed;
  };
  const Case cases[] = {
      {1, 1, 1, 0.5, 0.5, 0, 1, 0},         // into the range, edge included
      {1, 1, 1, 0.2, 0.5, 0, 1, 0},
      {1, 1, 1, 0.51, 0.5, 1, 0, 0},        // same side: unchanged
      {1, 1, 0, 0.51, 0.5, 0, 0, 0},        // unchanged keeps an earlier iteration's region
      {1, 1, 1, -0.51, 0.5, 1, 1, 1},       // jumped over the range
      {1, -1, 1, 3, 0.5, 1, 1, 1},
      {1, 1, 1, -1, 1e-16, 1, 1, 0},        // a band of 1e-16 cannot be hit
      {1, 1, 1, -1, 2e-16, 1, 1, 1},
      {0, 0, 0, -0.5, 0.5, 0, 0, 0},        // edge stays inside
      {0, 0, 1, 0.3, 0.5, 1, 0, 0},         // unchanged
      {0, 0, 0, 0.5000001, 0.5, 1, 1, 0},   // out of the range
      {0, 0, 0, -3, 0.5, 1, 1, 0},
      {0, 0, 0, 0, 0, 0, 0, 0},             // no band: at rest inside
      {0, 0, 0, 1e-300, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::OMEGACLB) = c.band;
    local.block.clbOutsideAccepted = static_cast<std::uint8_t>(c.outsideAccepted);
    local.block.clbSignAccepted = c.signAccepted;
    local.block.clbOutside = static_cast<std::uint8_t>(c.outsideBefore);
    local.block.eventFlags.clbRangeMissed = 1;  // each update starts by clearing it
    local.block.OMEGA = c.omega;
    local.call(CoulombFrictionElement, OpUpdate);
    const std::string where = "accepted " + std::to_string(c.outsideAccepted) + "/" +
                              std::to_string(c.signAccepted) + " omega " + std::to_string(c.omega);
    EXPECT_EQ(local.block.clbOutside, c.outside) << where;
    EXPECT_EQ(local.block.eventFlags.clbEvent, c.event) << where;
    EXPECT_EQ(local.block.eventFlags.clbRangeMissed, c.missed) << where;
    EXPECT_EQ(local.block.clbSign, SignWithDeadBand(c.omega, c.band)) << where;
  }
}

TEST(CoulombFriction, InitialRegionFromTheInitialSpeed) {
  struct Case {
    double omega0;
    int outside, sign;
    double slope;
  };
  const Case cases[] = {{0, 0, 0, 4}, {0.5, 0, 0, 4}, {-0.5, 0, 0, 4}, {0.6, 1, 1, 0}, {-7, 1, -1, 0}};
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::MCLB) = 2;
    local.value(Param::OMEGACLB) = 0.5;
    local.value(Param::OMEGA0) = c.omega0;
    for (unsigned op : {OpInitState, OpInitCoefficients, OpDeclarePattern}) local.call(CoulombFrictionElement, op);
    const InstanceBlock& b = local.block;
    EXPECT_EQ(b.clbOutside, c.outside) << c.omega0;
    EXPECT_EQ(b.clbOutsideAccepted, c.outside) << c.omega0;
    EXPECT_EQ(b.clbSign, c.sign) << c.omega0;
    EXPECT_EQ(b.clbSignAccepted, c.sign) << c.omega0;
    EXPECT_EQ(b.clbConductance, c.slope) << c.omega0;
    EXPECT_EQ(b.clbConductanceAccepted, c.slope) << c.omega0;
    EXPECT_EQ(local.jacobian().value(local.entry(PatternCoulomb)), c.slope) << c.omega0;
  }
}

// A machine that starts turning outside the viscous range has not jumped
// over it: its first step is not shortened and nothing is reported.
TEST(CoulombFriction, RotorStartingOutsideTheRangeRaisesNoEvent) {
  TestHost host;
  ASSERT_EQ(host.setup(parameterText({{Param::MCLB, "1"}, {Param::OMEGA0, "5"}}).c_str()), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  host.setX(var::FrictionNode, 5.0);
  double out[2] = {0.0, 0.0};
  ASSERT_EQ(host.evaluate({1e-3, 1e-3, 1e3, 0.0, 1e-9}, out), StatusOk);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(host.output("MFRCCLB"), 1.0);
  ASSERT_EQ(host.acceptStep(), StatusOk);
  EXPECT_TRUE(host.reports.empty());
}

// KFRCCH scales and saturates the host's value; the Jacobian value is the
// secant over the speed change since the accepted step.
TEST(CharacteristicFriction, ScalingAndSecantSlope) {
  struct Case {
    double k, raw, accepted, omegaAccepted, omega, torque, slope;
  };
  const Case cases[] = {
      {1, 3, 2, 1, 1.5, 3, 2},         {-1, 3, 2, 1, 1.5, -3, -10},   {0, 5, 0, 0, 1, 0, 0},
      {1, 1e20, 0, 0, 1, 1e16, 1e16},  {1, 3, 2, 1, 1, 3, 1e16},      {1, 1, 2, 1, 1, 1, 1e16},
      {1, 2, 2, 1, 1, 2, 0},           {1, 3, 2, 1, 1 + 1e-300, 3, 1e16},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::KFRCCH) = c.k;
    local.block.MFRCCH_VAL = c.raw;
    local.block.chAccepted = c.accepted;
    local.block.omegaAccepted = c.omegaAccepted;
    local.block.OMEGA = c.omega;
    for (unsigned op : {OpUpdate, OpUpdateCoefficients, OpStampJacobian, OpStampRhs})
      local.call(CharacteristicFrictionElement, op);
    EXPECT_EQ(local.block.MFRCCH_VAL, c.torque) << c.k << " " << c.raw;
    EXPECT_EQ(local.block.chSlope, c.slope) << c.k << " " << c.raw << " " << c.omega;
    EXPECT_EQ(local.jacobian().value(local.entry(PatternCharacteristic)), c.slope);
    EXPECT_EQ(local.vectors().rhs[var::GND], c.torque);
    EXPECT_EQ(local.vectors().rhs[var::FrictionNode], -c.torque);
  }
}

TEST(CharacteristicFriction, NonZeroAtTheStartIsARapidChange) {
  LocalInstance local;
  local.value(Param::KFRCCH) = 1;
  local.block.MFRCCH_VAL = 0.5;
  local.call(CharacteristicFrictionElement, OpUpdate);
  EXPECT_EQ(local.block.eventFlags.chEvent, 1);
  EXPECT_EQ(local.block.chRate, 500.0);
}

// By name, the host evaluates the characteristic at this Evaluate's speed;
// as a number, the number is a constant characteristic.
TEST(CharacteristicFriction, ValueFromTheHostOrAConstant) {
  struct Case {
    const char* mfrcch;
    double expected;
    bool queried;
  };
  const Case cases[] = {{"fric", 2 * (0.5 + 0.1 * 3), true}, {"0.7", 1.4, false}};
  for (const Case& c : cases) {
    TestHost host;
    host.characteristics["fric"] = [](double w) { return 0.5 + 0.1 * w; };
    ASSERT_EQ(host.setup(parameterText({{Param::MFRCCH, c.mfrcch}, {Param::KFRCCH, "2"}}).c_str()), StatusOk);
    ASSERT_EQ(host.initialize(), StatusOk);
    host.setX(var::FrictionNode, 3.0);
    host.serviceCalls.clear();
    ASSERT_EQ(host.evaluate({1e-3, 1e-3, 1e3, 1.0, 1e-3}), StatusOk);
    EXPECT_DOUBLE_EQ(host.output("MFRCCH_VAL"), c.expected) << c.mfrcch;
    EXPECT_DOUBLE_EQ(host.output("MFRC"), c.expected) << c.mfrcch;
    int queries = 0;
    for (const ServiceCall& s : host.serviceCalls)
      if (s.mode == ServiceCharacteristic) {
        ++queries;
        EXPECT_EQ(s.in[2], 3.0);
      }
    EXPECT_EQ(queries, c.queried ? 1 : 0) << c.mfrcch;
  }
}

// The external torque counts in MFRC and brakes like a friction torque; a
// jump of it raises no event.
TEST(ExternalTorque, WeightedTorqueWithoutEvent) {
  TestHost host;
  host.values["m"] = 2.0;
  ASSERT_EQ(host.setup(parameterText({{Param::MEXT, "m"}, {Param::KEXT, "0.5"}}).c_str()), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  host.setX(var::MACX, 3.0);
  double out[2] = {0.0, 0.0};
  ASSERT_EQ(host.evaluate({1e-3, 1e-3, 1e3, 0.0, 1e-9}, out), StatusOk);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(host.output("MEXT_VAL"), 1.0);
  EXPECT_EQ(host.output("MFRC"), 1.0);
  EXPECT_EQ(host.rhs(var::FrictionNode), -1.0);
  ASSERT_EQ(host.acceptStep(), StatusOk);
  host.values["m"] = -1e20;
  ASSERT_EQ(host.evaluate({2e-3, 1e-3, 1e3, 0.0, 1e-9}, out), StatusOk);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(host.output("MEXT_VAL"), -5e15);
  EXPECT_EQ(host.block().extRate, (-5e15 - 1.0) / 1e-3);
}

// MFRC is the sum of the torques of the elements that are on, each counted
// once with its sign: at 5 rad/s viscous 0.3 * 5 = 1.5 and Coulomb 1 Nm
// (outside its range), and each element's own output says so. (The
// characteristic and the external torque count in it too: ExternalTorque
// and CharacteristicFriction check them.)
TEST(FrictionSum, ResultingTorqueIsTheSumOfTheElements) {
  TestHost host;
  ASSERT_EQ(host.setup(parameterText({{Param::KVSC, "0.3"}, {Param::MCLB, "1"}, {Param::OMEGA0, "5"}}).c_str()),
            StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  host.setX(var::FrictionNode, 5.0);
  double out[2] = {0.0, 0.0};
  ASSERT_EQ(host.evaluate({1e-3, 1e-3, 1e3, 0.0, 1e-9}, out), StatusOk);
  ASSERT_EQ(out[0], 0.0);
  const struct {
    const char* output;
    double torque;
  } parts[] = {{"MVSC", 1.5}, {"MFRCCLB", 1.0}};
  for (const auto& part : parts) EXPECT_DOUBLE_EQ(host.output(part.output), part.torque) << part.output;
  EXPECT_DOUBLE_EQ(host.output("MFRC"), 1.5 + 1.0);
}

// A rotor of J = 0.1 kgm^2 under a constant driving torque T (MEXT = -T)
// against MCLB = 1 Nm with a viscous range of 0.01 rad/s: below MCLB it only
// creeps inside the range (at T / (MCLB / OMEGACLB)); above MCLB it breaks
// out and accelerates at (T - MCLB) / J.
TEST(CoulombFriction, RotorStartsOnlyWhenTheTorqueExceedsMclb) {
  struct Case {
    const char* mext;
    double torque;
  };
  for (const Case& c : {Case{"-0.9", 0.9}, Case{"-1.2", 1.2}}) {
    TestHost host;
    ASSERT_EQ(host.setup(parameterText({{Param::J, "0.1"}, {Param::MCLB, "1"}, {Param::OMEGACLB, "0.01"},
                                        {Param::MEXT, c.mext}})
                             .c_str()),
              StatusOk);
    ASSERT_EQ(host.initialize(), StatusOk);
    TransientRig rig(host);
    holdMechanicalReference(rig);
    ASSERT_TRUE(rig.run(0.5, 1e-2));
    const InstanceBlock b = host.block();
    if (c.torque < 1.0) {
      EXPECT_EQ(b.clbOutside, 0);
      EXPECT_NEAR(b.OMEGA, c.torque * 0.01, 1e-9);
      EXPECT_EQ(rig.rejectedSteps(), 0);
    } else {
      EXPECT_EQ(b.clbOutside, 1);
      EXPECT_EQ(b.MFRCCLB, 1.0);
      // The break-out happens within the first few milliseconds.
      EXPECT_NEAR(b.OMEGA, (c.torque - 1.0) / 0.1 * 0.5, 0.01);
      EXPECT_GT(rig.rejectedSteps(), 0);  // the range edge was located by halving
    }
    EXPECT_TRUE(host.reports.empty());
  }
}

}  // namespace
}  // namespace quorvel::testing
