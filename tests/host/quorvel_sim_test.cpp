// quorvel-sim as its users see it: netlists in, errors with their place,
// CSV columns and the summary out, checked against the steady states and
// balances a machine engineer computes by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "circuit.h"
#include "netlist.h"
#include "sim_harness.h"

namespace {

namespace fs = std::filesystem;
using std::numbers::pi;

// ---------------------------------------------------------------------------
// Malformed netlists: every error names file, line and column, and nothing
// is simulated.

struct BadNetlist {
  const char* what;
  const char* body;      // after the title line
  const char* expected;  // "line:column: error: text" fragment
};

const BadNetlist kBadNetlists[] = {
    {"unknown element", "Q1 a 0 1\n.tran 1m 1\n", ":2:1: error: unknown element 'Q1'"},
    {"missing node", "R1 a\n.tran 1m 1\n", ":2:5: error: missing node"},
    {"bad number", "R1 a 0 1x2\n.tran 1m 1\n", ":2:8: error: '1x2' is not a number"},
    {"negative resistance", "R1 a 0 -5\n.tran 1m 1\n", ":2:8: error: the resistance must be positive"},
    {"unknown parameter", ".param RS=2\nR1 a 0 RX\n.tran 1m 1\n", ":3:8: error: unknown parameter 'RX'; close names: RS"},
    {"expression error", "V1 a 0 {2*}\nR1 a 0 1\n.tran 1m 1\n", ":2:12: error: in expression: Unexpected end of expression"},
    {"open brace", "V1 a 0 {2*time\n.tran 1m 1\n", ":2:8: error: expression without its closing '}'"},
    {"stray continuation", "+ 1\nR1 a 0 1\n.tran 1m 1\n", ":2:1: error: continuation line"},
    {"misspelt directive", "R1 a 0 1\n.trna 1m 1\n", ":3:1: error: unknown directive '.trna'; close names: .tran"},
    {"unknown option", "R1 a 0 1\n.options reltl=1e-6\n.tran 1m 1\n", ":3:10: error: unknown option 'reltl'; close names: reltol"},
    {"bad method", "R1 a 0 1\n.options method=euler\n.tran 1m 1\n", ":3:17: error: method is trap or gear"},
    {"no tran", "R1 a 0 1\n", "error: no .tran"},
    {"bad tran", "R1 a 0 1\n.tran 1m\n", ":3:1: error: .tran needs TSTEP TSTOP"},
    {"sin arguments", "V1 a 0 SIN(0 1)\nR1 a 0 1\n.tran 1m 1\n", ":2:8: error: SIN needs VO VA FREQ"},
    {"pwl order", "V1 a 0 PWL(0 0 2 1 1 0)\nR1 a 0 1\n.tran 1m 1\n", ":2:20: error: the times of a PWL must not decrease"},
    {"table order", ".table T (0,0) (2,1) (1,3)\n.tran 1m 1\n", ":2:23: error: the x values of a table must increase"},
    {"twice defined", "R1 a 0 1\nr1 a 0 2\n.tran 1m 1\n", ":3:1: error: 'R1' is defined twice"},
    {"unknown model", "XM a b c n n n r1 r2 0 QUORVL\n.tran 1m 1\n", ":2:1: error: unknown model 'QUORVL'; close names: QUORVEL"},
    {"pin count", "XM a b c n n n r1 0 QUORVEL\n.tran 1m 1\n", ":2:1: error: XM has 8 nodes; model QUORVEL has 9 pins"},
    {"unknown instance parameter", "XM a b c n n n r1 r2 0 QUORVEL KEE=1\nR1 a 0 1\nR2 n 0 1\n.tran 1m 1\n",
     ":2:36: error: model QUORVEL has no parameter 'KEE'; close names: KE"},
    {"unknown output", "XM a b c n n n r1 r2 0 QUORVEL\nR1 n 0 1\n.save XM.OMEGAA\n.tran 1m 1\n",
     ":4:7: error: unknown output 'OMEGAA' of XM; close names: OMEGA"},
    {"unknown node", "R1 a 0 1\n.save V(b)\n.tran 1m 1\n", ":3:7: error: unknown node 'B'"},
    {"floating node", "R1 a b 1\n.tran 1m 1\n", ":2:4: error: node A has no path to the reference node 0"},
    {"natures mixed", "XM a b c n n n r1 r2 0 QUORVEL\nR1 n 0 1\nR2 r1 a 1\n.tran 1m 1\n",
     ":2:4: error: node A is rotational and electrical at once"},
};

class BadNetlistTest : public SimTest, public ::testing::WithParamInterface<BadNetlist> {};

TEST_P(BadNetlistTest, IsRejectedWithItsPlace) {
  const BadNetlist& c = GetParam();
  const std::string text = std::string("title\n") + c.body;
  qsim::Expressions expressions;
  std::string message;
  try {
    qsim::Netlist netlist = qsim::parseNetlist(text, "bad.cir", expressions);
    qsim::Circuit circuit(netlist, expressions, qsim::CircuitOptions{"", false});
  } catch (const qsim::NetlistErrors& errors) {
    message = errors.what();
  }
  EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": got\n" << message;
  EXPECT_EQ(message.rfind("bad.cir:", 0), 0u) << message;
}

INSTANTIATE_TEST_SUITE_P(Netlists, BadNetlistTest, ::testing::ValuesIn(kBadNetlists),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(SimTest, MalformedNetlistRunsNothingAndListsAllErrors) {
  const SimRun r = run("title\nR1 a 0 -1\nQ2 a 0\nR3 a 0 1\n.tran 1m 1\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("circuit.cir:2:8: error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("circuit.cir:3:1: error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 errors"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.csv"));
}

TEST(SpiceNumbers, ScaleFactorsAndUnits) {
  const std::pair<const char*, double> cases[] = {
      {"10", 10.0},     {"1.5k", 1500.0}, {"2MEG", 2e6},    {"3m", 3e-3},  {"4.7u", 4.7e-6}, {"10uF", 10e-6},
      {"1e-3", 1e-3},   {"-2.5e2", -250}, {"100mil", 2.54e-3}, {"5V", 5.0}, {".5", 0.5},      {"1f", 1e-15}};
  for (const auto& [text, value] : cases) {
    const auto parsed = qsim::parseSpiceNumber(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_NEAR(*parsed, value, 1e-12 * std::fabs(value)) << text;
  }
  for (const char* text : {"k1", "1x2", "", "e5", "1.2.3"}) EXPECT_FALSE(qsim::parseSpiceNumber(text)) << text;
}

// ---------------------------------------------------------------------------
// Steady states in d/q coordinates, each to 1e-6 relative.

constexpr double kR1 = 0.5, kLd = 4e-3, kLq = 6e-3, kKE = 0.3, kP = 2, kW = 120;  // W: rotor speed, rad/s

// The machine of these tests; `mechanics` replaces the rotor held at kW.
std::string machine(const std::string& nodes, const std::string& mechanics = "") {
  char text[400];
  std::snprintf(text, sizeof text, "XM %s QUORVEL R1=%g L1D=%g L1Q=%g L1ZERO=1m KE=%g P=%g %s\n", nodes.c_str(), kR1,
                kLd, kLq, kKE, kP, mechanics.empty() ? ("J=0.01 OMEGA0=" + std::to_string(kW)).c_str() : mechanics.c_str());
  return text;
}

void expectRelative(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-6 * std::fabs(expected)) << what;
}

TEST_F(SimTest, OpenCircuitPhaseVoltageIsKeTimesSpeed) {
  const SimRun r = run("open circuit\nVW R 0 " + std::to_string(kW) + "\n" + machine("A B C 0 0 0 R FREE 0") +
                    ".options reltol=1e-10\n.tran 50u 20m\n.save V(A) XM.V1ALPHA XM.V1BETA\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GT(r.csv.rows.size(), 100u);
  const double amplitude = kKE * kW;
  for (std::size_t i = 1; i < r.csv.rows.size(); i += 37) {
    const double t = r.csv.at(i, "time");
    expectRelative(std::hypot(r.csv.at(i, "XM.V1ALPHA"), r.csv.at(i, "XM.V1BETA")), amplitude, "amplitude");
    EXPECT_NEAR(r.csv.at(i, "V(A)"), -amplitude * std::sin(kP * kW * t), 1e-6 * amplitude) << "t = " << t;
  }
}

TEST_F(SimTest, GeneratorIntoResistiveLoadMatchesDqSolution) {
  const double load = 6.0;
  const SimRun r = run("generator into a star load\nVW R 0 " + std::to_string(kW) + "\n" +
                    machine("A B C N N N R FREE 0") + "RA A 0 6\nRB B 0 6\nRC C 0 6\n" +
                    ".options reltol=1e-10\n.tran 50u 60m\n.save XM.I1D XM.I1Q XM.MI I(VW)\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // V_d = -RL I_d, V_q = -RL I_q with the machine's steady d/q equations.
  const double w = kP * kW, psi = kKE / kP, R = kR1 + load;
  const double det = R * R + w * w * kLd * kLq;
  const double iq = -w * psi * R / det;
  const double id = -w * w * kLq * psi / det;
  const double mi = 1.5 * kP * ((kLd * id + psi) * iq - kLq * iq * id);
  expectRelative(r.csv.last("XM.I1D"), id, "I1D");
  expectRelative(r.csv.last("XM.I1Q"), iq, "I1Q");
  expectRelative(r.csv.last("XM.MI"), mi, "MI");
  expectRelative(r.csv.last("I(VW)"), mi, "torque of the speed source");
}

TEST_F(SimTest, MotorAtSynchronousSpeedMatchesDqPhasors) {
  const double vm = 30.0, delta = 0.4;  // amplitude, V; angle of the voltage vector from the d axis, rad
  const double f = kP * kW / (2 * pi);
  auto source = [&](const char* name, const char* node, double shift) {
    char text[200];
    // cos(x) = sin(x + 90 degrees)
    std::snprintf(text, sizeof text, "%s %s 0 SIN(0 %.17g %.17g 0 0 %.17g)\n", name, node, vm, f,
                  (delta + shift) * 180 / pi + 90);
    return std::string(text);
  };
  const SimRun r = run("motor at synchronous speed\nVW R 0 " + std::to_string(kW) + "\n" +
                    source("VA", "A", 0) + source("VB", "B", -2 * pi / 3) + source("VC", "C", 2 * pi / 3) +
                    machine("A B C N N N R FREE 0") + ".options reltol=1e-10\n.tran 50u 0.25\n.save XM.I1D XM.I1Q XM.MI\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const double w = kP * kW, psi = kKE / kP;
  const double vd = vm * std::cos(delta), vq = vm * std::sin(delta);
  const double det = kR1 * kR1 + w * w * kLd * kLq;
  const double id = (kR1 * vd + w * kLq * (vq - w * psi)) / det;
  const double iq = (kR1 * (vq - w * psi) - w * kLd * vd) / det;
  const double mi = 1.5 * kP * ((kLd * id + psi) * iq - kLq * iq * id);
  expectRelative(r.csv.last("XM.I1D"), id, "I1D");
  expectRelative(r.csv.last("XM.I1Q"), iq, "I1Q");
  expectRelative(r.csv.last("XM.MI"), mi, "MI");
}

// ---------------------------------------------------------------------------
// A motor started from rest: the electrical energy in equals the kinetic
// and magnetic energy gained plus the copper, friction and load losses.

std::string motorStart(const std::string& options) {
  return "motor start\n"
         "VA A 0 SIN(0 20 25 0 0 90)\nVB B 0 SIN(0 20 25 0 0 -30)\nVC C 0 SIN(0 20 25 0 0 210)\n" +
         machine("A B C N N N FREE LOAD 0", "J=2m KVSC=3m") +
         "RLOAD LOAD 0 50\nCLOAD LOAD 0 1m\n" + options +
         ".save V(A) V(B) V(C) I(VA) I(VB) I(VC) XM.I1A XM.I1B XM.I1C XM.I1D XM.I1Q XM.OMEGA V(LOAD)\n";
}

TEST_F(SimTest, EnergyBalanceOverAMotorStart) {
  const SimRun r = run(motorStart(".options reltol=1e-6\n.tran 20u 0.15\n"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Csv& c = r.csv;
  double in = 0, copper = 0, friction = 0;
  auto power = [&](std::size_t i) {
    double p = 0;
    for (const char* phase : {"A", "B", "C"})
      p -= c.at(i, std::string("V(") + phase + ")") * c.at(i, std::string("I(V") + phase + ")");
    return p;
  };
  auto copperLoss = [&](std::size_t i) {
    return kR1 * (std::pow(c.at(i, "XM.I1A"), 2) + std::pow(c.at(i, "XM.I1B"), 2) + std::pow(c.at(i, "XM.I1C"), 2));
  };
  auto frictionLoss = [&](std::size_t i) {
    const double w = c.at(i, "XM.OMEGA");
    return 3e-3 * w * w + std::pow(c.at(i, "V(LOAD)"), 2) / 50.0;
  };
  for (std::size_t i = 1; i < c.rows.size(); ++i) {
    const double dt = c.at(i, "time") - c.at(i - 1, "time");
    in += 0.5 * dt * (power(i) + power(i - 1));
    copper += 0.5 * dt * (copperLoss(i) + copperLoss(i - 1));
    friction += 0.5 * dt * (frictionLoss(i) + frictionLoss(i - 1));
  }
  const double w = c.last("XM.OMEGA");
  const double kinetic = 0.5 * (2e-3 + 1e-3) * w * w;
  const double magnetic = 0.75 * (kLd * std::pow(c.last("XM.I1D"), 2) + kLq * std::pow(c.last("XM.I1Q"), 2));
  ASSERT_GT(in, 1.0);
  EXPECT_NEAR(in, kinetic + magnetic + copper + friction, 1e-3 * in)
      << "kinetic " << kinetic << " magnetic " << magnetic << " copper " << copper << " friction " << friction;
}

// Halving the maximum step of a smooth run cuts the error of a second-order
// method by four; the step control is kept out of the way.
class OrderTest : public SimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OrderTest, HalvingTheStepQuartersTheError) {
  std::vector<double> speeds;
  for (const char* step : {"200u", "100u", "50u"}) {
    const SimRun r = run(motorStart(std::string(".options reltol=1e-10 trtol=1e9 method=") + GetParam() +
                                 "\n.tran " + step + " 0.05 0 " + step + "\n"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    speeds.push_back(r.csv.last("XM.OMEGA"));
  }
  const double ratio = (speeds[0] - speeds[1]) / (speeds[1] - speeds[2]);
  EXPECT_GT(ratio, 3.0) << GetParam();
  EXPECT_LT(ratio, 5.0) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Methods, OrderTest, ::testing::Values("trap", "gear"));

// ---------------------------------------------------------------------------
// A rotor shaken through zero speed: Coulomb friction's viscous range is
// located by step halving down to hmin; with hmin as large as the step the
// range is jumped over and the plug-in says so.

TEST_F(SimTest, StepHalvingAndRangeWarningsShowInTheSummary) {
  const std::string netlist =
      "shaken rotor\n.param AMP=2\n" +
      machine("A B C N N N FREE1 FREE2 0", "J=1m MCLB=0.1 OMEGACLB=1m MEXT={AMP*sin(2*pi*50*time)}") +
      "RA A 0 1k\nRB B 0 1k\nRC C 0 1k\nRN N 0 1k\n.save XM.OMEGA XM.MEXT_VAL\n";
  const SimRun located = run(netlist + ".tran 100u 40m\n");
  ASSERT_EQ(located.exitCode, 0) << located.err;
  EXPECT_NE(located.out.find("plug-in step halving"), std::string::npos) << located.out;
  EXPECT_EQ(located.out.find("plug-in step halving 0,"), std::string::npos) << located.out;
  EXPECT_EQ(located.out.find("(0 at hmin"), std::string::npos) << located.out;
  EXPECT_EQ(located.out.find("not hit due to hmin"), std::string::npos) << located.out;
  // The external torque is the host's expression of time.
  const auto row = located.csv.rows.size() / 3;
  EXPECT_NEAR(located.csv.at(row, "XM.MEXT_VAL"), 2 * std::sin(2 * pi * 50 * located.csv.at(row, "time")), 1e-9);

  const SimRun coarse = run(netlist + ".tran 100u 40m\n.options hmin=100u\n");
  ASSERT_EQ(coarse.exitCode, 0) << coarse.err;
  EXPECT_NE(coarse.err.find("notice: Quorvel - XM : Viscous range of Coulomb friction not hit due to hmin"),
            std::string::npos)
      << coarse.err;
  EXPECT_EQ(coarse.out.find("(notices 0,"), std::string::npos) << coarse.out;
}

// ---------------------------------------------------------------------------
// A rotor driven into its upper stop with no Coulomb friction: it is held at
// the limit angle until the drive reverses, and the default integrator does
// not ring on the rigid couplings that hold it.

TEST_F(SimTest, RotorHeldAtItsStopAndReleasedOnReversal) {
  const SimRun r = run(
      "stop\nIT 0 FREE {time < 0.4 ? 0.02 : -0.05}\n" +
      machine("A B C N N N FREE FREE2 0", "J=0.5m KVSC=2m OMEGASTK=0.02 MSTK=0.01 PHIU=1 PHIL=-1.2") +
      "RA A 0 1k\nRB B 0 1k\nRC C 0 1k\nRN N 0 1k\n.tran 1m 0.8\n.save XM.PHI XM.OMEGA\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bool held = false;
  for (std::size_t i = 0; i < r.csv.rows.size(); ++i) {
    const double t = r.csv.at(i, "time"), phi = r.csv.at(i, "XM.PHI");
    EXPECT_LE(phi, 1.0 + 1e-8) << "t = " << t;  // the hit is located to within a few nrad
    if (t > 0.3 && t < 0.4) {
      EXPECT_NEAR(phi, 1.0, 1e-9) << "t = " << t;
      held = true;
    }
  }
  EXPECT_TRUE(held);
  EXPECT_LT(r.csv.last("XM.PHI"), 0.9);
  EXPECT_LT(r.csv.last("XM.OMEGA"), 0.0);
}

}  // namespace
