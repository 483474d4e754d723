// Stick friction, position limits and the lock couplings: the state machines
// against the accepted state, the lock coefficients, the limit validity
// notice, the step-rejection protocol with the range warnings, and rotors
// that stick, slip, hit a limit and leave it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "element_harness.h"
#include "mechanics/position_limits.h"

namespace quorvel::testing {
namespace {

// (accepted, earlier iteration's state, limits, OMEGA, MACX, omegaAccepted)
// -> (sticking, stickEvent = stickRangeMissed). MSTK = 5.
TEST(StickFriction, StateMachine) {
  struct Case {
    int accepted, before, upper, lower;
    double band, omega, macx, omegaAccepted;
    int sticking, jumped;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0.01, 0.005, 3, 0, 1, 0},     // slowed into the band: held, no event
      {0, 0, 0, 0, 0.01, 0.01, 3, 0, 0, 0},      // band edge is outside
      {0, 0, 0, 0, 0.01, -0.005, 5, 0, 0, 0},    // MSTK exactly does not let it stick
      {0, 0, 0, 0, 0.01, -0.005, -4.9, 0, 1, 0},
      {1, 1, 0, 0, 0.01, 0, 5, 0, 1, 0},         // MSTK exactly does not break off
      {1, 1, 0, 0, 0.01, 0, 5.1, 0, 0, 0},
      {1, 1, 0, 0, 0.01, 0, -5.1, 0, 0, 0},
      {1, 1, 1, 0, 0.01, 0, 9, 0, 1, 0},         // a limit holds it whatever the torque
      {0, 0, 0, 1, 0.01, 3, 9, 0, 1, 0},         // held by a limit
      {0, 1, 0, 0, 0.01, 3, 9, 0, 1, 0},         // unchanged keeps the earlier iteration's state
      {1, 0, 0, 0, 0.01, 0, 3, 0, 0, 0},
      {0, 0, 0, 0, 0.5, -1, 9, 1, 0, 1},         // the band jumped within one step
      {0, 0, 0, 0, 0.5, 0.6, 9, -0.6, 0, 1},
      {0, 0, 0, 0, 0.5, -0.5, 9, 1, 0, 0},       // reached the edge: not jumped
      {0, 0, 0, 0, 0.5, -0.2, 9, 1, 0, 0},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::OMEGASTK) = c.band;
    local.value(Param::MSTK) = 5;
    InstanceBlock& b = local.block;
    b.stickingAccepted = static_cast<std::uint8_t>(c.accepted);
    b.sticking = static_cast<std::uint8_t>(c.before);
    b.atUpper = static_cast<std::uint8_t>(c.upper);
    b.atLower = static_cast<std::uint8_t>(c.lower);
    b.OMEGA = c.omega;
    b.MACX = c.macx;
    b.omegaAccepted = c.omegaAccepted;
    local.call(StickFrictionElement, OpUpdate);
    const std::string where = "accepted " + std::to_string(c.accepted) + " omega " + std::to_string(c.omega) +
                              " macx " + std::to_string(c.macx);
    EXPECT_EQ(b.sticking, c.sticking) << where;
    EXPECT_EQ(b.eventFlags.stickEvent, c.jumped) << where;
    EXPECT_EQ(b.eventFlags.stickRangeMissed, c.jumped) << where;
  }
}

TEST(StickFriction, InitialState) {
  struct Case {
    double omega0;
    int upper, lower, before, sticking;
  };
  const Case cases[] = {
      {0.005, 0, 0, 0, 1}, {-0.02, 0, 0, 1, 0}, {0.01, 0, 0, 0, 0}, {-0.01, 0, 0, 1, 1},  // edge: as it was
      {3, 1, 0, 0, 1},     {-3, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::OMEGASTK) = 0.01;
    local.value(Param::OMEGA0) = c.omega0;
    local.block.atUpper = static_cast<std::uint8_t>(c.upper);
    local.block.atLower = static_cast<std::uint8_t>(c.lower);
    local.block.sticking = local.block.stickingAccepted = static_cast<std::uint8_t>(c.before);
    local.call(StickFrictionElement, OpInitState);
    EXPECT_EQ(local.block.sticking, c.sticking) << c.omega0;
    EXPECT_EQ(local.block.stickingAccepted, c.sticking) << c.omega0;
  }
}

// (accepted limit state, earlier iteration's state, PHI, MACX, stick torque)
// -> (state, limitEvent, limitRangeMissed). PHIU = 1, PHIL = -1 unless given.
TEST(PositionLimits, StateMachine) {
  enum { Free, Upper, Lower };
  struct Case {
    int accepted, before;
    double phiu, phil, phi, omega, macx;
    int stickEnabled;
    int state, event, missed;
  };
  const Case cases[] = {
      {Free, Free, 1, -1, 1, 0, 0, 0, Upper, 1, 0},      // reaching counts at equality
      {Free, Free, 1, -1, 1.5, 0, 0, 0, Upper, 1, 0},
      {Free, Free, 1, -1, -1, 0, 0, 0, Lower, 1, 0},
      {Free, Free, 1, -1, 0.3, 0, 9, 0, Free, 0, 0},
      {Free, Upper, 1, -1, 0.3, 0, 0, 0, Upper, 0, 0},   // unchanged keeps the earlier iteration's state
      {Free, Free, 0.5, 0.5, 0.5, 0, 0, 0, Upper, 1, 0}, // equal limits: the upper one wins
      {Upper, Upper, 1, -1, 1, 0, -0.1, 0, Free, 1, 0},  // released by any torque away from it
      {Upper, Upper, 1, -1, 1, 0, 0, 0, Upper, 0, 0},
      {Upper, Upper, 1, -1, 1, 0, -4, 1, Upper, 0, 0},   // MSTK = 5 holds it
      {Upper, Upper, 1, -1, 1, 0, -5, 1, Upper, 0, 0},
      {Upper, Upper, 1, -1, 1, 0, -6, 1, Free, 1, 0},
      {Upper, Upper, 1, -1, -1, 0, -6, 1, Lower, 1, 1},  // through the whole range
      {Upper, Free, 1, -1, 0, 0, 3, 0, Free, 0, 0},
      {Lower, Lower, 1, -1, -1, 0, 0.1, 0, Free, 1, 0},
      {Lower, Lower, 1, -1, -1, 0, 0, 0, Lower, 0, 0},
      {Lower, Lower, 1, -1, -1, 0, 5.5, 1, Free, 1, 0},
      {Lower, Lower, 1, -1, 1, 0, 0.1, 0, Upper, 1, 1},
      {Free, Free, 1, -1, 1, 0.5, 0, 0, Upper, 1, 0},     // moving into the limit
      {Free, Free, 1, -1, 1, -0.5, 0, 0, Free, 0, 0},     // just released: moving away is not a hit
      {Free, Free, 1, -1, -1, 0.5, 0, 0, Free, 0, 0},
      {Free, Free, 1, -1, -1.2, -0.5, 0, 0, Lower, 1, 0},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::PHIU) = c.phiu;
    local.value(Param::PHIL) = c.phil;
    local.value(Param::MSTK) = 5;
    InstanceBlock& b = local.block;
    b.enableFlags.stickEnabled = static_cast<std::uint8_t>(c.stickEnabled);
    b.atUpperAccepted = c.accepted == Upper;
    b.atLowerAccepted = c.accepted == Lower;
    b.atUpper = c.before == Upper;
    b.atLower = c.before == Lower;
    b.PHI = c.phi;
    b.OMEGA = c.omega;
    b.MACX = c.macx;
    local.call(PositionLimitElement, OpUpdate);
    const std::string where = "accepted " + std::to_string(c.accepted) + " phi " + std::to_string(c.phi) +
                              " macx " + std::to_string(c.macx);
    EXPECT_EQ(b.atUpper, c.state == Upper) << where;
    EXPECT_EQ(b.atLower, c.state == Lower) << where;
    EXPECT_EQ(b.eventFlags.limitEvent, c.event) << where;
    EXPECT_EQ(b.eventFlags.limitRangeMissed, c.missed) << where;
    EXPECT_EQ(b.limitStickTorque, c.stickEnabled ? 5.0 : 0.0) << where;
  }
}

TEST(PositionLimits, InitialState) {
  struct Case {
    double phi0;
    int upper, lower;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 1, 0}, Case{-1, 0, 1}, Case{-3, 0, 1}}) {
    LocalInstance local;
    local.value(Param::PHIU) = 1;
    local.value(Param::PHIL) = -1;
    local.value(Param::PHI0) = c.phi0;
    local.block.atUpper = local.block.atLower = 1;
    local.call(PositionLimitElement, OpInitState);
    const InstanceBlock& b = local.block;
    EXPECT_EQ(b.atUpper, c.upper) << c.phi0;
    EXPECT_EQ(b.atUpperAccepted, c.upper) << c.phi0;
    EXPECT_EQ(b.atLower, c.lower) << c.phi0;
    EXPECT_EQ(b.atLowerAccepted, c.lower) << c.phi0;
  }
}

// Coefficients from the states, their entries in the stick and limit blocks
// and the right-hand side of the couplings. KSTK = 100, PHIU = 1, PHIL = -1.
TEST(LockCouplings, CoefficientsEntriesAndRhs) {
  struct Case {
    int upper, lower, sticking;
    double gs, gl, angle;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},         {0, 0, 1, 100, 0, 0},        {1, 0, 0, 1e16, 1e16, 1},
      {1, 0, 1, 1e16, 1e16, 1},   {0, 1, 0, 1e16, 1e16, -1},   {1, 1, 1, 7, 8, 9},  // impossible: kept
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::KSTK) = 100;
    local.value(Param::PHIU) = 1;
    local.value(Param::PHIL) = -1;
    InstanceBlock& b = local.block;
    b.atUpper = static_cast<std::uint8_t>(c.upper);
    b.atLower = static_cast<std::uint8_t>(c.lower);
    b.sticking = static_cast<std::uint8_t>(c.sticking);
    b.lockStickConductance = 7;
    b.lockLimitConductance = 8;
    b.lockLimitAngle = 9;
    const HostVectors v = local.vectors();
    v.x.set(var::GND, 0.5);
    v.x.set(var::StickNode, 0.75);
    v.x.set(var::LimitNode, 1.5);
    for (unsigned op : {OpUpdateCoefficients, OpStampJacobian, OpStampRhs}) local.call(LockElement, op);
    EXPECT_EQ(b.lockStickConductance, c.gs);
    EXPECT_EQ(b.lockLimitConductance, c.gl);
    EXPECT_EQ(b.lockLimitAngle, c.angle);
    const JacobianArrays j = local.jacobian();
    const double stickValues[4] = {c.gs, -c.gs, -c.gs, c.gs};
    const double limitValues[4] = {c.gl, -c.gl, -c.gl, c.gl};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(j.value(local.entry(PatternStick, kLockConductanceEntry + k)), stickValues[k]);
      EXPECT_EQ(j.value(local.entry(PatternLimit, kLockConductanceEntry + k)), limitValues[k]);
    }
    EXPECT_EQ(v.rhs[var::GND], c.gs * 0.25 + c.gl * 1.0);
    EXPECT_EQ(v.rhs[var::StickNode], -c.gs * 0.25);
    EXPECT_EQ(v.rhs[var::LimitNode], -c.gl * 1.0);
    EXPECT_EQ(v.rhs[var::LimitFlow], c.angle);
  }
}

// Limits from the host that become disordered are reported at every
// Evaluate after time 0 and repaired by clamping before the limit update.
TEST(PositionLimits, InvalidLimitsFromTheHostAreReportedAndRepaired) {
  TestHost host;
  host.values = {{"pu", 1.0}, {"pl", -1.0}};
  ASSERT_EQ(host.setup(parameterText({{Param::PHIU, "pu"}, {Param::PHIL, "pl"}}).c_str()), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  host.values = {{"pu", 2.0}, {"pl", 3.0}};
  ASSERT_EQ(host.evaluate({0.0, 1e-3, 1e3, 0.0, 1e-3}), StatusOk);
  EXPECT_TRUE(host.reports.empty());  // no check at time 0
  struct Case {
    double pu, pl, time, phiu, phil;
    const char* text;
  };
  const Case cases[] = {
      {2, 3, 0.5, 2, 0, "Quorvel - XM1 : Position limits became invalid at t = 0.5 s!"},
      {-1, 1, 0.6, 0, 0, "Quorvel - XM1 : Position limits became invalid at t = 0.599999999999999978 s!"},
      {-1, 1, 0.7, 0, 0, "Quorvel - XM1 : Position limits became invalid at t = 0.699999999999999956 s!"},
  };
  for (const Case& c : cases) {
    host.values = {{"pu", c.pu}, {"pl", c.pl}};
    host.reports.clear();
    ASSERT_EQ(host.evaluate({c.time, 1e-3, 1e3, 0.0, 1e-3}), StatusOk);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].level, SeverityNotice);
    EXPECT_EQ(host.reports[0].text, c.text);
    EXPECT_EQ(host.block().value(Param::PHIU), c.phiu);
    EXPECT_EQ(host.block().value(Param::PHIL), c.phil);
  }
}

// One transition per element that jumps a whole range. Above the minimum
// step the iteration is rejected: half the step is asked for, the range
// flags are cleared and no Jacobian value or rhs is written. At the minimum
// step the transition is taken and AcceptStep reports the jump once.
TEST(StepRejection, JumpedRangeIsLocatedThenReportedOnceAtTheMinimumStep) {
  struct Case {
    const char* name;
    std::string parameters;
    std::function<void(TestHost&)> acceptedState;  // run before the jump
    std::function<void(TestHost&)> jump;
    const char* format;
  };
  const Case cases[] = {
      {"Coulomb", parameterText({{Param::MCLB, "1"}, {Param::OMEGACLB, "0.5"}, {Param::OMEGA0, "1"}}),
       [](TestHost& h) { h.setX(var::FrictionNode, 1.0); },
       [](TestHost& h) { h.setX(var::FrictionNode, -1.0); },
       "Quorvel - XM1 : Viscous range of Coulomb friction not hit due to hmin at t = %.18g s!"},
      {"stick", parameterText({{Param::OMEGASTK, "0.5"}, {Param::MSTK, "5"}, {Param::OMEGA0, "1"}}),
       [](TestHost& h) { h.setX(var::FrictionNode, 1.0); },
       [](TestHost& h) { h.setX(var::FrictionNode, -1.0); },
       "Quorvel - XM1 : Stick range not hit due to hmin at t = %.24g s!"},
      {"limit", parameterText({{Param::PHIU, "1"}, {Param::PHIL, "-1"}, {Param::PHI0, "1"}}),
       [](TestHost& h) { h.setX(var::AngleNode, 1.0); },
       [](TestHost& h) {
         h.setX(var::AngleNode, -1.5);
         h.setX(var::MACX, -1.0);
       },
       "Quorvel - XM1 : Linear position range not hit due to hmin at t = %.18g s!"},
  };
  const double minStep = 1e-9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    ASSERT_EQ(host.setup(c.parameters.c_str()), StatusOk);
    ASSERT_EQ(host.initialize(), StatusOk);
    c.acceptedState(host);
    double out[2] = {0.0, 0.0};
    ASSERT_EQ(host.evaluate({1e-3, 1e-3, 1e3, 0.0, minStep}, out), StatusOk);
    ASSERT_EQ(out[0], 0.0);
    ASSERT_EQ(host.acceptStep(), StatusOk);

    c.jump(host);
    for (int row = 0; row < kVariableCount; ++row) host.setRhs(row, 123.0 + row);
    std::vector<double> values;
    for (int k = 0; k < host.entryCount(); ++k) values.push_back(host.entry(k).value);
    ASSERT_EQ(host.evaluate({0.1, 1e-3, 1e3, 0.0, minStep}, out), StatusOk);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 5e-4);
    const InstanceBlock rejected = host.block();
    EXPECT_EQ(bytesOf(rejected.eventFlags), std::vector<std::uint8_t>(sizeof(EventFlags), 0));
    for (int row = 0; row < kVariableCount; ++row) EXPECT_EQ(host.rhs(row), 123.0 + row) << "row " << row;
    for (int k = 0; k < host.entryCount(); ++k) EXPECT_EQ(host.entry(k).value, values[k]) << "entry " << k;

    // The host has halved the step down to its minimum.
    const double time = 0.1 - 1e-3 + minStep;
    out[0] = out[1] = 7.0;
    ASSERT_EQ(host.evaluate({time, minStep, 1.0 / minStep, 0.0, minStep}, out), StatusOk);
    EXPECT_EQ(out[0], 7.0);
    EXPECT_EQ(out[1], 7.0);
    ASSERT_EQ(host.evaluate({time, minStep, 1.0 / minStep, 1.0, minStep}, out), StatusOk);
    EXPECT_TRUE(host.reports.empty());
    ASSERT_EQ(host.acceptStep(), StatusOk);
    char expected[600];
    std::snprintf(expected, sizeof expected, c.format, time);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].level, SeverityNotice);
    EXPECT_EQ(host.reports[0].text, expected);

    ASSERT_EQ(host.evaluate({time + minStep, minStep, 1.0 / minStep, 0.0, minStep}, out), StatusOk);
    ASSERT_EQ(host.acceptStep(), StatusOk);
    EXPECT_EQ(host.reports.size(), 1u);
  }
}

TEST(StepRejection, AllThreeWarningsInOrder) {
  TestHost host;
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  host.editBlock([](InstanceBlock& b) {
    b.time = 0.5;
    b.eventFlags.clbRangeMissed = b.eventFlags.stickRangeMissed = b.eventFlags.limitRangeMissed = 1;
  });
  ASSERT_EQ(host.acceptStep(), StatusOk);
  ASSERT_EQ(host.reports.size(), 3u);
  EXPECT_EQ(host.reports[0].text, "Quorvel - XM1 : Viscous range of Coulomb friction not hit due to hmin at t = 0.5 s!");
  EXPECT_EQ(host.reports[1].text, "Quorvel - XM1 : Stick range not hit due to hmin at t = 0.5 s!");
  EXPECT_EQ(host.reports[2].text, "Quorvel - XM1 : Linear position range not hit due to hmin at t = 0.5 s!");
  for (const Report& r : host.reports) EXPECT_EQ(r.level, SeverityNotice);
}

// Stick-slip: a rotor (J = 0.1 kgm^2, KVSC = 2 Nms/rad) held by stick
// friction (MSTK = 5 Nm, OMEGASTK = 0.01 rad/s) under a torque ramp of
// 10 Nm/s breaks off once the torque passes MSTK at 0.5 s; when the torque
// is removed at 1 s, viscous friction slows it into the band and it sticks
// again.
TEST(StickFriction, HeldRotorBreaksOffAndSticksAgain) {
  TestHost host;
  ASSERT_EQ(host.setup(parameterText({{Param::J, "0.1"},
                                      {Param::KVSC, "2"},
                                      {Param::OMEGASTK, "0.01"},
                                      {Param::MSTK, "5"}})
                           .c_str()),
            StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  ASSERT_EQ(host.block().sticking, 1);
  TransientRig rig(host);
  holdMechanicalReference(rig);
  rig.injectFlow(var::ROT1, [](double t) { return t < 1.0 ? 10.0 * t : 0.0; });
  double breakOff = -1.0, stickAgain = -1.0;
  ASSERT_TRUE(rig.run(2.0, 1e-2, [&](const TransientRig& r) {
    const InstanceBlock b = host.block();
    if (b.sticking) {
      EXPECT_LT(std::fabs(b.OMEGA), 1e-12) << "t = " << r.time();
    }
    if (!b.sticking && breakOff < 0) breakOff = r.time();
    if (b.sticking && breakOff > 0 && stickAgain < 0) stickAgain = r.time();
  }));
  EXPECT_GT(breakOff, 0.5);
  EXPECT_LE(breakOff, 0.5 + 1e-2 + 1e-12);
  // Free decay from about 10 rad/s with J / KVSC = 0.05 s into 0.01 rad/s.
  EXPECT_GT(stickAgain, 1.2);
  EXPECT_LT(stickAgain, 1.5);
  EXPECT_EQ(host.block().sticking, 1);
  EXPECT_TRUE(host.reports.empty());
}

// A rotor (J = 1) driven by 2 Nm from rest reaches PHIU = 1 rad at 1 s and
// is held there; a reverse torque of 0.5 Nm stays below the stick torque
// (MSTK = 1 Nm) and leaves it held; 2 Nm in reverse releases it. The hit
// and the release are located down to the rig's minimum step of 1 ns.
TEST(PositionLimits, RotorIsHeldAtTheUpperLimitAndReleasedByAReverseTorque) {
  TestHost host;
  ASSERT_EQ(host.setup(parameterText({{Param::OMEGASTK, "0.01"},
                                      {Param::MSTK, "1"},
                                      {Param::PHIU, "1"},
                                      {Param::PHIL, "-1"}})
                           .c_str()),
            StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  TransientRig rig(host);
  holdMechanicalReference(rig);
  rig.injectFlow(var::ROT1, [](double t) { return t < 1.4 ? 2.0 : (t < 1.8 ? -0.5 : -2.0); });
  double hit = -1.0;
  double before = 0.0, phiBefore = 0.0, omegaBefore = 0.0;  // the last accepted point short of the limit
  ASSERT_TRUE(rig.run(2.2, 1e-2, [&](const TransientRig& r) {
    const InstanceBlock b = host.block();
    if (!b.atUpper && hit < 0) {
      before = r.time();
      phiBefore = b.PHI;
      omegaBefore = b.OMEGA;
    }
    if (b.atUpper && hit < 0) hit = r.time();
    if (b.atUpper) {
      EXPECT_NEAR(b.PHI, 1.0, 1e-12) << "t = " << r.time();
      EXPECT_EQ(b.lockLimitConductance, 1e16);
    }
    if (r.time() > 1.05 && r.time() < 1.8) {
      EXPECT_EQ(b.atUpper, 1) << "t = " << r.time();
    }
  }));
  EXPECT_NEAR(hit, 1.0, 0.01);  // backward Euler runs ahead by about half a step
  // Located to the minimum step: the last point short of the limit lies
  // within one minimum step's travel of it, and the step onto it is that
  // minimum step.
  EXPECT_GT(1.0 - phiBefore, 0.0);
  EXPECT_LE(1.0 - phiBefore, omegaBefore * rig.minStepSize * (1.0 + 1e-6));
  EXPECT_LE(hit - before, rig.minStepSize * (1.0 + 1e-6));
  const InstanceBlock b = host.block();
  EXPECT_EQ(b.atUpper, 0);
  EXPECT_EQ(b.sticking, 0);
  EXPECT_LT(b.OMEGA, -0.5);
  EXPECT_LT(b.PHI, 1.0);
  EXPECT_GT(rig.rejectedSteps(), 0);
  EXPECT_TRUE(host.reports.empty());
}

}  // namespace
}  // namespace quorvel::testing
