// Controllers in C on a clock (A lines with LIBRARY=): the errors that stop
// quorvel-sim before and during a run, and controllers that agree to the
// bit with the same law written as a clocked block.
#include <cmath>
#include <string>
#include <vector>

#include "include/quorvel_controller.h"
#include "sim_fixture.h"

namespace {

using namespace simtest;

const std::string kControllers = QUORVEL_TEST_CONTROLLERS;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lines that save each pair's first node and its difference from the
// second, as V(dK) of a B source: the CSV's 12 digits of the difference
// itself show any bit the two are apart.
std::string compared(const Pairs& pairs) {
  std::string lines, save = ".save";
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::string d = std::string("D") + std::to_string(k + 1);
    lines += std::string("B") + d + " " + d + " 0 V={V(" + pairs[k].first + ") - V(" + pairs[k].second + ")}\n";
    save += " V(" + pairs[k].first + ") V(" + d + ")";
  }
  return lines + save + "\n";
}

// In every row each difference is 0 and each first node not always 0.
void expectBitEqual(const Csv& csv, const Pairs& pairs) {
  ASSERT_FALSE(csv.rows.empty());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::string name = "V(" + pairs[k].first + ")", d = std::string("V(D") + std::to_string(k + 1) + ")";
    bool moved = false;
    for (std::size_t row = 0; row < csv.rows.size(); ++row) {
      ASSERT_EQ(csv.at(row, d), 0.0) << name << " at t = " << csv.at(row, "time");
      moved = moved || csv.at(row, name) != 0.0;
    }
    EXPECT_TRUE(moved) << name;
  }
}

TEST_F(SimTest, ControllerErrorsNameTheLine) {
  write("notalib.so", "not a shared library\n");
  for (const char* name : {"test_integrator.so", "test_integrator_nostep.so", "test_integrator_version.so"})
    fs::copy_file(kControllers + "/" + name, dir_ / name);
  struct Case {
    const char* what;
    std::string library;
    std::string arguments;
    int exitCode;
    std::string firstLine;  // the start of it; "@" stands for the test's folder
    std::string meas = "";  // --meas FILE in the test's folder
  };
  const Case cases[] = {
      // A bare name is the file next to the netlist, never the system's library of that name.
      {"missing library", "libc.so.6", "", 2,
       "quorvel-sim: @/circuit.cir:4:19: error: AC1: cannot load controller library @/libc.so.6: "},
      {"not a library", "notalib.so", "", 2,
       "quorvel-sim: @/circuit.cir:4:19: error: AC1: cannot load controller library @/notalib.so: "},
      {"missing export", "test_integrator_nostep.so", "", 2,
       "quorvel-sim: @/circuit.cir:4:19: error: AC1: @/test_integrator_nostep.so: the library does not export "
       "quorvel_controller_step"},
      {"wrong version", "test_integrator_version.so", "", 2,
       "quorvel-sim: @/circuit.cir:4:19: error: AC1: @/test_integrator_version.so: the library was built for "
       "controller interface version " +
           std::to_string(QUORVEL_CONTROLLER_VERSION + 1) + "; this quorvel-sim takes version " +
           std::to_string(QUORVEL_CONTROLLER_VERSION)},
      {"create failing", "test_integrator.so", " GAIN=2", 1,
       "@/circuit.cir:4:1: error: the controller of AC1 is not created: no parameter GAIN (K LIMIT)"},
      {"parameter reading the circuit", "test_integrator.so", " K={V(in)}", 1,
       "@/circuit.cir:4:54: error: parameter K of a controller is a constant; what it reads of the circuit goes in "
       "IN={...}"},
      {"output onto the library", "test_integrator.so", "", 4,
       "quorvel-sim: refusing to write @/test_integrator.so: it is the controller library of AC1 of the run",
       "test_integrator.so"},
      {"step failing mid-run", "test_integrator.so", " LIMIT=3.5", 3,
       "quorvel-sim: the run failed at t = 0.0003 s: AC1: the controller's step returned 7: the integral 4 is "
       "beyond LIMIT 3.5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options;
    if (!c.meas.empty()) options = {"--meas", (dir_ / c.meas).string()};
    const SimRun r = run("controller\nVIN in 0 1\n.model CLK CLOCK(PERIOD=100u)\nAC1 y CLK LIBRARY=\"" + c.library +
                             "\" IN={V(in)}" + c.arguments + "\n.tran 10u 1m\n",
                         options);
    std::string expected;
    for (char ch : c.firstLine) expected += ch == '@' ? dir_.string() : std::string(1, ch);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.err;
    EXPECT_EQ(firstLine(r.err).substr(0, expected.size()), expected) << c.what;
  }
}

// A relative LIBRARY= is found from the netlist's folder, whatever the
// working folder; a chain of two integrators, the second reading the
// first one's output as it was before the tick, equals the same chain of
// blocks.
TEST_F(SimTest, ControllerEqualsTheSameClockedBlock) {
  fs::copy_file(kControllers + "/test_integrator.so", dir_ / "integrator.so");
  const Pairs pairs = {{"Y1", "Y2"}, {"Z1", "Z2"}};
  const SimRun r = run(
      "integrators\n.param K={1/3}\nVIN in 0 SIN(0.3 1 1.1k)\n.model CLK CLOCK(PERIOD=100u OFFSET=30u)\n"
      "AC1 y1 CLK LIBRARY=\"integrator.so\" IN={V(in)} K=K\n"
      "AC2 z1 CLK LIBRARY=\"integrator.so\" IN={V(y1) - 0.1} K={K/7}\n"
      "AB1 CLK XI={XI + K*V(in)} V(y2)={XI}\n"
      "AB2 CLK XI={XI + K/7*(V(y2) - 0.1)} V(z2)={XI}\n"
      ".tran 10u 5m\n" +
      compared(pairs));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectBitEqual(r.csv, pairs);
}

// With a constant input of 1, between the ticks kT and (k + 1)T the first
// integrator holds k + 1 and the second, which read 0, 1, ..., k, holds
// k (k + 1) / 2.
TEST_F(SimTest, ControllerInputsAreSampledBeforeAnyOutputChanges) {
  const std::string library = kControllers + "/test_integrator.so";
  const SimRun r = run("timing\nVIN in 0 1\n.model CLK CLOCK(PERIOD=1m)\nAC1 y CLK LIBRARY=\"" + library +
                       "\" IN={V(in)}\nAC2 z CLK LIBRARY=\"" + library + "\" IN={V(y)}\n.tran 100u 10.5m\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (std::size_t row = 0; row < r.csv.rows.size(); ++row) {
    // A row at a tick may stand before or just after its change.
    const double ticks = r.csv.at(row, "time") / 1e-3, k = std::floor(ticks);
    if (ticks - k < 1e-6 || ticks - k > 1 - 1e-6) continue;
    ASSERT_EQ(r.csv.at(row, "V(Y)"), k + 1) << "t = " << r.csv.at(row, "time");
    ASSERT_EQ(r.csv.at(row, "V(Z)"), k * (k + 1) / 2) << "t = " << r.csv.at(row, "time");
  }
}

// examples/controllers/foc_controller.c against its law as a block, on
// inputs that take the speed loop into its limit and out again and the
// q voltage into its limit.
TEST_F(SimTest, FocControllerEqualsItsLawAsAClockedBlock) {
  const Pairs pairs = {{"MA1", "MA2"}, {"MB1", "MB2"}, {"MC1", "MC2"}};
  const SimRun r = run(
      "foc\n"
      ".param KPW=0.05 KIW=2 KPI=5 KII=2000 IMAX=10 LD=1m LQ=1.2m PSI=0.05 NP=4 TS=100u\n"
      "VIA ia 0 SIN(0.5 8 50)\nVIB ib 0 SIN(0 8 50 0 0 -120)\nVPHI phi 0 PWL(0 0 20m 12)\n"
      "VOMEGA omega 0 PWL(0 0 20m 300)\nVWREF wref 0 PWL(0 0 1m 400 8m 400 9m 100)\nVVDC vdc 0 PWL(0 300 20m 150)\n"
      ".model CLK CLOCK(PERIOD={TS})\n"
      "AF ma1 mb1 mc1 CLK LIBRARY=\"" QUORVEL_FOC_CONTROLLER "\"\n"
      "+ IN={V(ia)} IN={V(ib)} IN={V(phi)} IN={V(omega)} IN={V(wref)} IN={V(vdc)}\n"
      "+ KPW=KPW KIW=KIW KPI=KPI KII=KII IMAX=IMAX LD=LD LQ=LQ PSI=PSI NP=NP TS=TS\n"
      "AB CLK TH={NP*V(phi)} CT={cos(TH)} ST={sin(TH)} IBETA={(V(ia) + 2*V(ib))/sqrt(3)}\n"
      "+ ID={V(ia)*CT + IBETA*ST} IQ={IBETA*CT - V(ia)*ST}\n"
      "+ EW={V(wref) - V(omega)} IQU={KPW*EW + XW} IQREF={limit(IQU, -IMAX, IMAX)}\n"
      "+ XW={IQU == IQREF || EW*IQU < 0 ? limit(XW + KIW*TS*EW, -IMAX, IMAX) : XW}\n"
      "+ ED={0 - ID} EQ={IQREF - IQ} WE={NP*V(omega)} VMAX={V(vdc)/sqrt(3)}\n"
      "+ VD={limit(KPI*ED + XD - WE*LQ*IQ, -VMAX, VMAX)} VQ={limit(KPI*EQ + XQ + WE*(LD*ID + PSI), -VMAX, VMAX)}\n"
      "+ XD={limit(XD + KII*TS*ED, -VMAX, VMAX)} XQ={limit(XQ + KII*TS*EQ, -VMAX, VMAX)}\n"
      "+ THN={TH + 1.5*WE*TS} CN={cos(THN)} SN={sin(THN)}\n"
      "+ VALPHA={VD*CN - VQ*SN} VBETA={VD*SN + VQ*CN}\n"
      "+ V(ma2)={VALPHA/(V(vdc)/2)} V(mb2)={(-0.5*VALPHA + sqrt(3)/2*VBETA)/(V(vdc)/2)}\n"
      "+ V(mc2)={(-0.5*VALPHA - sqrt(3)/2*VBETA)/(V(vdc)/2)}\n"
      ".tran 10u 20m\n" + compared(pairs));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectBitEqual(r.csv, pairs);
}

}  // namespace
