// The devices of power electronics through the host's eyes: controlled
// sources against ngspice's sign conventions, switches and diodes changing
// state where their control crosses its threshold, and the corners of
// PULSE and repeated PWL sources as breakpoints.
#include <cmath>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace simtest;

// Rows of an accepted point at t (to 1e-15 s).
bool hasRowAt(const Csv& csv, double t) {
  for (const auto& row : csv.rows)
    if (std::fabs(row[0] - t) < 1e-15) return true;
  return false;
}

TEST_F(SimTest, ControlledSourcesFollowNgspiceSigns) {
  // I(V1) = -2 mA: the current into n+ through the source.
  const SimRun r = run(
      "controlled sources\nV1 1 0 2\nR1 1 0 1k\n"
      "E1 2 0 1 0 3\nR2 2 0 1k\n"      // V(2) = 3 V(1)
      "G1 0 3 1 0 1m\nR3 3 0 1k\n"     // 2 mA from 0 through G1 into node 3
      "F1 0 4 V1 2\nR4 4 0 1k\n"       // 2 I(V1) from 0 through F1 into node 4
      "H1 5 0 V1 500\nR5 5 0 1k\n"     // V(5) = 500 I(V1)
      ".tran 1m 10m\n.save V(2) V(3) V(4) V(5) I(V1) I(E1)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NEAR(r.csv.last("V(2)"), 6.0, 1e-12);
  EXPECT_NEAR(r.csv.last("V(3)"), 2.0, 1e-12);
  EXPECT_NEAR(r.csv.last("V(4)"), -4.0, 1e-12);
  EXPECT_NEAR(r.csv.last("V(5)"), -1.0, 1e-12);
  EXPECT_NEAR(r.csv.last("I(E1)"), -6e-3, 1e-15);
}

// A device driven by a ramp changes state at the first accepted point at or
// after the analytic crossing, at most eventtol later; the rows up to that
// point show the old state.
struct Crossing {
  const char* what;
  const char* devices;  // driven by V(c), by default a triangle 0 -> 1 V (1 ms) -> 0 V (2 ms)
  bool (*on)(const Csv& csv, std::size_t row);
  double time;  // s, the analytic crossing
  bool fromOn;  // the state before the change
  const char* control = "VC c 0 PWL(0 0 1m 1 2m 0)\n";
};

// The switch pulls node a down from 1 V through 1 kohm.
bool switchOn(const Csv& csv, std::size_t row) { return csv.at(row, "V(A)") < 0.5; }
// The diode feeds 1 ohm from c: which of its two laws the row obeys,
// i = v / ROFF or i = VFWD / ROFF + (v - VFWD) / RON.
bool diodeOn(const Csv& csv, std::size_t row) {
  const double i = csv.at(row, "V(A)"), v = csv.at(row, "V(C)") - i;
  return std::fabs(i - (0.6e-6 + (v - 0.6) / 1e-3)) < std::fabs(i - v / 1e6);
}

const char* const kSwitch = "VDD in 0 1\nRUP in a 1k\nS1 a 0 c 0 SW1\n.model SW1 SW(RON=1 ROFF=1MEG VT=0.3 VH=0.05)\n";
const char* const kDiode = "D1 c a DP\nRL a 0 1\n.model DP D(RON=1m ROFF=1MEG VFWD=0.6)\n";

const Crossing kCrossings[] = {
    // Off to on at VT + VH = 0.35 V on the rising ramp, not at VT.
    {"switch on", kSwitch, switchOn, 0.35e-3, false},
    // On to off at VT - VH = 0.25 V on the falling ramp.
    {"switch off", kSwitch, switchOn, 1.75e-3, true},
    // The diode at VFWD = 0.6 V; V(c) is 0.6 uV higher for the 0.6 uA in 1 ohm.
    {"diode on", kDiode, diodeOn, 0.6000006e-3, false},
    {"diode off", kDiode, diodeOn, 1.3999994e-3, true},
    // Just after a corner of the control, where no slope predicts the
    // crossing: the step that passes it is cut back to it (at 0.35 V,
    // halfway along the steep segment from 0.34 V to 0.36 V).
    {"switch on after a corner", kSwitch, switchOn, 1.005e-3, false, "VC c 0 PWL(0 0 1m 0.34 1.01m 0.36 2m 0)\n"},
};

struct EventTolerance {
  const char* text;
  double seconds;
};

class CrossingTest : public SimTest, public ::testing::WithParamInterface<std::tuple<Crossing, EventTolerance>> {};

TEST_P(CrossingTest, StateChangesWithinEventtolAfterTheCrossing) {
  const auto& [c, eventtol] = GetParam();
  const SimRun r = run(std::string("crossing\n") + c.control + c.devices + ".options eventtol=" +
                       eventtol.text + "\n.tran 10u 2m\n.save V(a) V(c)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  double last = -1.0;  // the accepted point of the change: the last row in the old state
  for (std::size_t i = 1; i < r.csv.rows.size(); ++i) {
    const double t = r.csv.at(i - 1, "time");
    if (c.on(r.csv, i - 1) == c.fromOn && c.on(r.csv, i) != c.fromOn && std::fabs(t - c.time) < 0.2e-3) {
      last = t;
      break;
    }
  }
  ASSERT_GE(last, 0.0) << c.what << ": no change found";
  EXPECT_GE(last, c.time - 1e-15) << c.what;
  EXPECT_LE(last, c.time + eventtol.seconds) << c.what;
  // On a ramp the interpolated crossing is exact: the step is aimed at it,
  // or cut once, for each of the two crossings of the triangle, never
  // halved towards it step after step.
  std::size_t from = 0;
  EXPECT_LE(numberAfter(r.out, "event location", from), 2.0) << c.what << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Ramps, CrossingTest,
                         ::testing::Combine(::testing::ValuesIn(kCrossings), ::testing::Values(EventTolerance{"1n", 1e-9}, EventTolerance{"1u", 1e-6})),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name + "_" + std::get<1>(info.param).text;
                         });

TEST_F(SimTest, PulseAndRepeatedPwlCornersAreAcceptedPoints) {
  const SimRun r = run(
      "sources\nVP p 0 PULSE(0 2 1m 0.1m 0.2m 0.5m 2m)\nRP p 0 1\n"
      "VW w 0 PWL(0 0 1m 1 2m 0) R=0 TD=0.5m\nRW w 0 1\n.tran 50u 6m\n.save V(p) V(w)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (double start : {1e-3, 3e-3, 5e-3})
    for (double corner : {0.0, 0.1e-3, 0.6e-3, 0.8e-3})
      EXPECT_TRUE(hasRowAt(r.csv, start + corner)) << "PULSE corner at " << start + corner;
  for (double t : {0.5e-3, 1.5e-3, 2.5e-3, 3.5e-3, 4.5e-3, 5.5e-3}) EXPECT_TRUE(hasRowAt(r.csv, t)) << "PWL corner at " << t;
  for (std::size_t i = 0; i < r.csv.rows.size(); ++i) {
    const double t = r.csv.at(i, "time");
    // PULSE: 1 ms delay, 0.1 ms rise, 0.5 ms at 2 V, 0.2 ms fall, period 2 ms.
    const double u = t <= 1e-3 ? -1.0 : std::fmod(t - 1e-3, 2e-3);
    const double pulse = u < 0.0 ? 0.0 : u <= 0.1e-3 ? 2.0 * u / 0.1e-3 : u <= 0.6e-3 ? 2.0
                                     : u <= 0.8e-3 ? 2.0 * (0.8e-3 - u) / 0.2e-3 : 0.0;
    EXPECT_NEAR(r.csv.at(i, "V(P)"), pulse, 1e-9) << "t = " << t;
    // PWL: a triangle of period 2 ms, 0.5 ms late.
    const double w = t <= 0.5e-3 ? 0.0 : std::fmod(t - 0.5e-3, 2e-3);
    EXPECT_NEAR(r.csv.at(i, "V(W)"), w <= 1e-3 ? w / 1e-3 : (2e-3 - w) / 1e-3, 1e-9) << "t = " << t;
  }
}

// A half-wave rectifier with the exponential diode; the numbers are
// ngspice's for the same netlist (tran 20u 60m), ripple peak and valley
// of the third period.
TEST_F(SimTest, JunctionDiodeRectifierAgreesWithNgspice) {
  const SimRun r = run(
      "rectifier\nVS in 0 SIN(0 10 50)\nD1 in b DX\n.model DX D(IS=1e-12 N=1.5 RS=10m)\n"
      "CB b 0 100u\nRB b 0 100\n.tran 20u 60m\n.save V(b)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  double high = -1e9, low = 1e9;
  for (std::size_t i = 0; i < r.csv.rows.size(); ++i) {
    if (r.csv.at(i, "time") < 40e-3) continue;
    high = std::max(high, r.csv.at(i, "V(B)"));
    low = std::min(low, r.csv.at(i, "V(B)"));
  }
  EXPECT_NEAR(high, 9.019545, 2e-3);
  EXPECT_NEAR(low, 1.943707, 2e-3);
}

}  // namespace

namespace {

// A plug-in parameter that reads the circuit: MEXT = 0.01 * OMEGA is
// viscous friction of 0.01 Nms/rad, evaluated by the plug-in at every
// iteration; 1 Nm into the shaft accelerates the rotor the same way.
TEST_F(SimTest, InstanceParameterReadsTheCircuit) {
  const std::string machine = "XM A B C N N N FREE SHAFT 0 QUORVEL J=10m ";
  const std::string rest = "\nRA A 0 1k\nRB B 0 1k\nRC C 0 1k\nRN N 0 1k\nISH 0 SHAFT 1\n.tran 10m 1\n.save XM.OMEGA XM.MFRC\n";
  const SimRun expression = run("speed-dependent MEXT\n" + machine + "MEXT={0.01*XM.OMEGA}" + rest);
  const SimRun viscous = run("viscous friction\n" + machine + "KVSC=0.01" + rest);
  ASSERT_EQ(expression.exitCode, 0) << expression.err;
  ASSERT_EQ(viscous.exitCode, 0) << viscous.err;
  EXPECT_GT(expression.csv.last("XM.OMEGA"), 50.0);
  EXPECT_NEAR(expression.csv.last("XM.OMEGA"), viscous.csv.last("XM.OMEGA"), 0.05);
  EXPECT_NEAR(expression.csv.last("XM.MFRC"), viscous.csv.last("XM.MFRC"), 1e-3);
}

// A braced constant is passed as its number and switches the plug-in's
// elements as the number does: limits of 0 and 0 are no limits, and 0.5 Nm
// on J = 1e-3 kg m^2 turns the rotor to 10 rad/s in 20 ms. A value of time is
// evaluated by the host, and a limit given so is a limit whatever its value:
// the rotor stays at the angle 0.
TEST_F(SimTest, BracedConstantSwitchesElementsAsItsNumberDoes) {
  const std::string body = "XM A B C N N N FREE SHAFT 0 QUORVEL J=1m PHIU={PU} PHIL={-PU}\nRN N 0 1\n"
                           "ILOAD 0 SHAFT 0.5\n.tran 1m 20m\n.save XM.OMEGA XM.PHI\n";
  const SimRun constant = run("limits\n.param PU=0\n" + body);
  const SimRun ofTime = run("limits\n.param PU={0*time}\n" + body);
  ASSERT_EQ(constant.exitCode, 0) << constant.err;
  ASSERT_EQ(ofTime.exitCode, 0) << ofTime.err;
  EXPECT_NEAR(constant.csv.last("XM.OMEGA"), 10.0, 1e-6);
  EXPECT_NEAR(ofTime.csv.last("XM.PHI"), 0.0, 1e-12);
}

}  // namespace

namespace {

// A switch that turns itself off by turning on: no time passes between its
// changes, and the run stops and names it rather than crawling on.
TEST_F(SimTest, SwitchChatteringAtOneInstantStopsTheRun) {
  const SimRun r = run("chatter\nV1 in 0 1\nR1 in a 1k\nS1 a 0 a 0 SWC\n.model SWC SW(RON=1 ROFF=1MEG VT=0.5)\n.tran 1u 1m\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("S1 switches back and forth"), std::string::npos) << r.err;
}

}  // namespace
