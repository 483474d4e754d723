// Everyday studies with quorvel-sim: subcircuits and libraries, sweeps,
// measurements, spectra and thinned output, checked against closed-form
// values and against the same runs made one by one.
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "sim_fixture.h"
#include "studies/sweep.h"

namespace {

using namespace simtest;
using std::numbers::pi;

// Its own suite: the harness's fixture is a different class in each file.
class StudyTest : public SimTest {
 protected:
  struct Expected {
    const char* name;
    double value;
    double tolerance;
  };

  // Runs the netlist with its measurements written to m.csv, which must
  // hold one row.
  void measure(const std::string& netlist, SimRun& r, Csv& m) {
    r = run(netlist, {"--meas", (dir_ / "m.csv").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    m = readCsv(dir_ / "m.csv");
    ASSERT_EQ(m.rows.size(), 1u);
  }

  static void expectMeasured(const Csv& m, std::initializer_list<Expected> expected) {
    for (const auto& e : expected) EXPECT_NEAR(m.at(0, e.name), e.value, e.tolerance) << e.name;
  }
};

// ---------------------------------------------------------------------------
// Subcircuits: path names keep local nodes and elements apart from the
// caller's, and parameters reach any depth.

TEST_F(StudyTest, NestedSubcircuitsKeepTheirNamesAndParameters) {
  const SimRun r = run(std::string("dividers\n") + kDividers +
                       "V1 in 0 9\n"
                       "XA in out PAIR K=2\n"
                       "R1 in mid 1k\nR2 mid 0 2k\n"  // the caller's own R1 and MID
                       ".save V(out) V(mid) V(XA.mid) V(XA.X1.mid) I(V1)\n.tran 1m 2m\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // K=2, KB=4: X1 is 2k over 4k, loaded by X2, 1k over 4k.
  const double below = 1.0 / (1.0 / 4e3 + 1.0 / 5e3);
  const double mid = 9.0 * below / (2e3 + below);
  EXPECT_NEAR(r.csv.last("V(XA.MID)"), mid, 1e-6);
  EXPECT_NEAR(r.csv.last("V(XA.X1.MID)"), 0.5 * (9.0 + mid), 1e-6);
  EXPECT_NEAR(r.csv.last("V(OUT)"), mid * 4.0 / 5.0, 1e-6);
  EXPECT_NEAR(r.csv.last("V(MID)"), 6.0, 1e-9);
  EXPECT_NEAR(r.csv.last("I(V1)"), -(9.0 / 3e3 + 9.0 / (2e3 + below)), 1e-9);
}

TEST_F(StudyTest, LibrarySectionsIncludesAndTheirCycles) {
  fs::create_directories(dir_ / "lib");
  write("lib/blocks.lib",
        "* two sections\n.lib FAST\n.subckt RC a b\nR1 a b 1k\nC1 b 0 1n\n.ends\n.endl\n"
        ".lib SLOW\n.subckt RC a b\nR1 a b 1k\nC1 b 0 1u\n.ends\n.endl\n");
  write("lib/loop.inc", ".include ../circuit.cir\n");
  write("lib/source.inc", "V1 in 0 1\n.include params.inc\n");
  write("lib/params.inc", ".param TAU=1m\n");

  const SimRun slow = run("library\n.lib lib/blocks.lib SLOW\n.include lib/source.inc\nX1 in out RC\n"
                          ".meas tran tau WHEN V(out)={1-exp(-1)}\n.tran 10u {5*TAU}\n");
  ASSERT_EQ(slow.exitCode, 0) << slow.err;
  EXPECT_NEAR(readCsv(dir_ / "out.meas.csv").at(0, "tau"), 1e-3, 1e-6);

  const SimRun cycle = run("cycle\n.include lib/loop.inc\nV1 in 0 1\n.tran 1m 2m\n");
  EXPECT_EQ(cycle.exitCode, 1);
  EXPECT_NE(cycle.err.find("loop.inc:1:10: error: include cycle: circuit.cir -> loop.inc -> circuit.cir"),
            std::string::npos)
      << cycle.err;

  const SimRun missing = run("missing\n.lib lib/blocks.lib MEDIUM\n.include lib/none.inc\nV1 in 0 1\n.tran 1m 2m\n");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("circuit.cir:2:21: error: no section 'MEDIUM'"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("circuit.cir:3:10: error: cannot read"), std::string::npos) << missing.err;
}

// .func, .ic and a plug-in instance inside a subcircuit.
TEST_F(StudyTest, GeneratorInsideASubcircuitWithFunctionsAndInitialConditions) {
  const SimRun r = run(
      "generator block\n"
      ".func load(r, k) {r*k}\n"
      ".subckt GENSET shaft params: RL=8\n"
      "XG A B C N N N shaft FREE 0 QUORVEL R1=0.4 L1D=4m L1Q=6m L1ZERO=1m KE=0.25 P=3 J=0.02 OMEGA0=150\n"
      "RA A 0 {RL}\nRB B 0 {RL}\nRC C 0 {RL}\n"
      "BT tq 0 V={XG.MI + 0*V(shaft)}\nRT tq 0 1\n"
      ".ends\n"
      "VDRIVE SHAFT 0 150\n"
      "X1 SHAFT GENSET RL={load(4, 2)}\n"
      "V2 in 0 1\nR2 in cap 1k\nC2 cap 0 1u\n"
      ".ic V(cap)=0.5\n"
      ".save X1.XG.MI X1.XG.I1D V(cap) V(X1.TQ)\n.tran 50u 60m\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The generator example's steady state (8 ohm load) and a capacitor
  // starting from its .ic value.
  EXPECT_NEAR(r.csv.last("X1.XG.I1D"), -1.342, 2e-3);
  EXPECT_NEAR(r.csv.last("X1.XG.MI"), -1.617, 2e-3);
  EXPECT_NEAR(r.csv.rows.front()[r.csv.column("V(CAP)")], 0.5, 1e-6);
  // A B source of the block reads the block's own instance and pin, to
  // the solver's tolerance (a millionth of the torque here).
  EXPECT_NEAR(r.csv.last("V(X1.TQ)"), r.csv.last("X1.XG.MI"), 2e-6);
}

// The drive blocks of the examples' library: a PI controller whose
// integrator holds at its limit, and an inverter leg whose mean output
// follows its duty cycle with the dead time taken off.
TEST_F(StudyTest, DriveBlocksFromTheExamplesLibrary) {
  std::ifstream library(std::string(QUORVEL_EXAMPLES) + "/drive_blocks.lib");
  std::stringstream text;
  text << library.rdbuf();
  write("drive_blocks.lib", text.str());
  const SimRun r = run(
      "drive blocks\n"
      ".lib drive_blocks.lib CONTROL\n"
      ".lib drive_blocks.lib POWER\n"
      "VREF ref 0 PWL(0 1 0.5 1 0.501 -1)\n"
      "VMEAS meas 0 0\n"
      "XPI ref meas o PI KP=2 KI=10 LO=-3 HI=4\n"
      "RO o 0 1k\n"
      "VDC p 0 100\n"
      "VM m 0 0.5\n"
      "VCAR car 0 PULSE(-1 1 0 50u 50u 0 100u)\n"
      "XLEG p 0 out m car LEG\n"
      "RL out lo 10\n"
      "LL lo 0 10m\n"
      ".tran 10u 0.6 0 5u\n"
      ".options reltol=1e-7\n"
      ".save V(o) V(XPI.NI)\n"
      ".meas tran held MAX V(XPI.NI) FROM=0.3 TO=0.5\n"
      ".meas tran top MAX V(o)\n"
      ".meas tran after FIND V(o) AT=0.6\n"
      ".meas tran vout AVG V(out) FROM=0.1 TO=0.2\n",
      {"--meas", (dir_ / "m.csv").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Csv m = readCsv(dir_ / "m.csv");
  // Error 1: the output 2 + 10 t reaches its limit 4 at 0.2 s, where the
  // integral holds at 2; from 0.5 s the error is -1 and the output leaves
  // the limit at once: -2 + 2 - 10 (t - 0.501). The integrator stops at a
  // kink of its expression that no step lands on: the output passes 4 by
  // up to reltol of it, 2e-5 at reltol=1e-3 with most maximum steps, hence
  // the tight reltol for the 1e-6 below.
  EXPECT_NEAR(m.at(0, "held"), 2.0, 1e-3);
  EXPECT_NEAR(m.at(0, "top"), 4.0, 1e-6);
  EXPECT_NEAR(m.at(0, "after"), -2.0 + 2.0 - 10 * 0.099, 2e-3);
  // Upper switch on while the carrier is below m - VT, over (1 + m - VT) / 2
  // of a period; the dead time puts the load current on the lower diode.
  EXPECT_NEAR(m.at(0, "vout"), 100 * (1 + 0.5 - 0.02) / 2, 0.2);
}

// ---------------------------------------------------------------------------
// Measurements on waveforms with closed-form values.

TEST_F(StudyTest, MeasurementsMatchClosedForms) {
  SimRun r;
  Csv m;
  ASSERT_NO_FATAL_FAILURE(measure(
      "closed forms\n"
      "VS s 0 SIN(0.5 2 50)\nRS s 0 1\n"
      "VSTEP in 0 PWL(0 0 1n 1)\nR1 in out 1k\nC1 out 0 1u\n"
      ".tran 10u 40m 0 10u\n"
      ".meas tran rms_s RMS V(s) FROM=0 TO=40m\n"
      ".meas tran avg_s AVG V(s) FROM=10m TO=30m\n"
      ".meas tran pp_s PP V(s)\n"
      ".meas tran min_s MIN V(s)\n"
      ".meas tran max_s MAX V(s) FROM=0 TO=6m\n"
      ".meas tran int_s INTEG V(s) FROM=0 TO=10m\n"
      ".meas tran tau WHEN V(out)=0.632120559\n"
      ".meas tran at_tau FIND V(out) AT=2m\n"
      ".meas tran s_at FIND V(s) WHEN V(out)=0.632120559\n"
      ".meas tran period TRIG V(s) VAL=1.5 RISE=1 TARG V(s) VAL=1.5 RISE=2\n"
      ".meas tran fall2 WHEN V(s)=0.5 FALL=2\n"
      ".meas tran last_cross WHEN V(s)=0.5 CROSS=LAST TO=35m\n"
      ".meas tran after_td WHEN V(s)=1.5 RISE=1 TD=15m\n"
      ".meas tran ratio PARAM='tau/1m'\n"
      ".meas tran never WHEN V(out)=2\n",
      r, m));
  expectMeasured(m, {
      {"rms_s", std::sqrt(0.25 + 2.0), 1e-4},
      {"avg_s", 0.5, 1e-4},
      {"pp_s", 4.0, 1e-3},
      {"min_s", -1.5, 1e-3},
      {"max_s", 2.5, 1e-3},
      {"int_s", 0.5 * 10e-3 + 2.0 / (2 * pi * 50) * (1 - std::cos(2 * pi * 50 * 10e-3)), 1e-7},
      {"tau", 1e-3, 2e-7},
      {"at_tau", 1 - std::exp(-2.0), 1e-4},
      {"s_at", 0.5 + 2.0 * std::sin(2 * pi * 50 * 1e-3), 2e-3},
      {"period", 20e-3, 1e-7},
      {"fall2", 30e-3, 1e-7},
      {"last_cross", 30e-3, 1e-7},
      {"after_td", 20e-3 + std::asin(0.5) / (2 * pi * 50), 1e-7},
      {"ratio", 1.0, 2e-4},
  });
  EXPECT_TRUE(std::isnan(m.at(0, "never")));
  EXPECT_NE(r.out.find("never                 failed: the condition is never met"), std::string::npos) << r.out;
}

// Windows inside the run, on a ramp r = 100 t over 40 ms, so that every
// kind gives another value over its window than over the whole run (in
// brackets): a window that is ignored, cut at the wrong end or divided by
// the run's length shows.
TEST_F(StudyTest, MeasurementWindowsInsideTheRun) {
  SimRun r;
  Csv m;
  ASSERT_NO_FATAL_FAILURE(measure(
      "windows\nVR r 0 PWL(0 0 40m 4)\nRR r 0 1\n.tran 10u 40m 0 10u\n"
      ".meas tran avg AVG V(r) FROM=10m TO=20m\n"
      ".meas tran rms RMS V(r) FROM=10m TO=20m\n"
      ".meas tran min MIN V(r) FROM=10m TO=20m\n"
      ".meas tran max MAX V(r) FROM=10m TO=20m\n"
      ".meas tran pp PP V(r) FROM=10m TO=20m\n"
      ".meas tran integ INTEG V(r) FROM=10m TO=20m\n"
      ".meas tran tail AVG V(r) FROM=30m\n"
      ".meas tran head AVG V(r) TO=10m\n",
      r, m));
  const double rms = 100.0 * std::sqrt((8e-6 - 1e-6) / (3.0 * 10e-3));
  expectMeasured(m, {
      {"avg", 1.5, 1.5e-4},      // (2)
      {"rms", rms, 1e-4 * rms},  // (2.309)
      {"min", 1.0, 1e-4},        // (0)
      {"max", 2.0, 2e-4},        // (4)
      {"pp", 1.0, 1e-4},         // (4)
      {"integ", 0.015, 1.5e-6},  // 50 (t2^2 - t1^2) (0.08)
      {"tail", 3.5, 3.5e-4},     // (2)
      {"head", 0.5, 0.5e-4},     // (2)
  });
}

// Expressions in braces stand where a signal stands, in every kind that
// reads one. VA = 2 sin(2 pi 50 t) over RA = 4 ohm: the power V*I has the
// mean 2^2 / (2*4) = 0.5 W, and V^2 / 4 = sin^2 crosses 1/4 first where
// sin = 1/2, at 1/600 s.
TEST_F(StudyTest, MeasurementsOfExpressionsMatchHandWorkedValues) {
  SimRun r;
  Csv m;
  ASSERT_NO_FATAL_FAILURE(measure(
      "expressions\n"
      "VA a 0 SIN(0 2 50)\nRA a 0 4\n"
      ".tran 10u 40m 0 10u\n"
      ".meas tran pin AVG {V(a)*I(RA)}\n"
      ".meas tran energy INTEG {V(a) * I(RA)} FROM=0 TO=20m\n"
      ".meas tran halfv RMS {V(a)/2}\n"
      ".meas tran pmax MAX {V(a)*I(RA)}\n"
      ".meas tran twice FIND {2*V(a)} AT=5m\n"
      ".meas tran first WHEN {V(a)^2/4}=0.25 RISE=1\n"
      ".meas tran span TRIG {V(a)} VAL=1 RISE=1 TARG {V(a)} VAL=1 RISE=2\n",
      r, m));
  expectMeasured(m, {
      {"pin", 0.5, 1e-4},
      {"energy", 0.5 * 20e-3, 1e-6},
      {"halfv", 1.0 / std::sqrt(2.0), 1e-4},
      {"pmax", 1.0, 1e-4},
      {"twice", 4.0, 1e-5},
      {"first", 1.0 / 600, 1e-7},
      {"span", 20e-3, 1e-7},
  });
  const SimRun bad = run("bad expression\nVA a 0 1\nRA a 0 4\n.tran 1m 2m\n.meas tran p AVG {V(a)*I(RX)}\n");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("circuit.cir:5:24: error: in the expression: no current of 'RX'"), std::string::npos)
      << bad.err;
}

// ---------------------------------------------------------------------------
// .model inside .subckt belongs to the subcircuit: its elements and the
// instances nested in it see it, it hides a global model of its name, and
// nothing outside sees it. Each model is a diode of VFWD=0 on 1 V, so the
// source's current is 1/RON.

TEST_F(StudyTest, ModelsInsideASubcircuitAreLocalToIt) {
  const char* const inner = ".subckt INNER a\nD1 a 0 DM\n.ends\n";
  const struct {
    const char* what;
    const char* lines;
    double x1, v2;  // |I(V1)| through X1, |I(V2)| through D2 at the top
  } cases[] = {
      {"local", ".subckt DR a\nD1 a 0 DM\n.model DM D(RON=2 VFWD=0)\n.ends\nX1 a DR\nD2 b 0 DG\n", 0.5, 0.125},
      {"shadowing", ".subckt DR a\nD1 a 0 DM\n.model DM D(RON=2 VFWD=0)\n.ends\nX1 a DR\nD2 b 0 DM\n", 0.5, 0.25},
      {"nested", ".subckt DR a\nX2 a INNER\n.model DM D(RON=2 VFWD=0)\n.ends\nX1 a DR\nD2 b 0 DM\n", 0.5, 0.25},
      {"global inside", ".subckt DR a\nX2 a INNER\n.ends\nX1 a DR\nD2 b 0 DG\n", 0.25, 0.125},
  };
  for (const auto& c : cases) {
    const SimRun r = run(std::string("models\n") + inner + c.lines +
                         "V1 a 0 1\nV2 b 0 1\n.model DM D(RON=4 VFWD=0)\n.model DG D(RON=8 VFWD=0)\n.tran 1m 10m\n");
    ASSERT_EQ(r.exitCode, 0) << c.what << ":\n" << r.err;
    EXPECT_NEAR(std::abs(r.csv.last("I(V1)")), c.x1, 1e-9) << c.what;
    EXPECT_NEAR(std::abs(r.csv.last("I(V2)")), c.v2, 1e-9) << c.what;
  }
  const SimRun outside =
      run("models\n.subckt DR a\nD1 a 0 DL\n.model DL D(RON=2)\n.ends\nX1 a DR\nD2 a 0 DL\nV1 a 0 1\n.tran 1m 10m\n");
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_NE(outside.err.find("circuit.cir:7:8: error: unknown model 'DL'"), std::string::npos) << outside.err;
}

// ---------------------------------------------------------------------------
// Spectra: a square wave of amplitude 1 has odd harmonics 4/(n pi); with
// nine harmonics its THD is sqrt(1/9 + 1/25 + 1/49 + 1/81).

TEST_F(StudyTest, SquareWaveSpectrumMatchesItsFourierSeries) {
  // Edges of 1 us, far below the 100 us grid of 200 points per 20 ms period.
  const SimRun r = run(
      "square\n"
      "VQ q 0 PWL(0 1 10m 1 10.001m -1 20m -1 20.001m 1 30m 1 30.001m -1 40m -1)\nRQ q 0 1\n"
      ".four 50 V(q)\n.four 50 4 V(q)\n.tran 10u 40m 0 10u\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::pair<int, double>> found;
  for (std::size_t from = 0;;) {
    const double harmonics = numberAfter(r.out, "No. Harmonics: ", from);
    if (std::isnan(harmonics)) break;
    found.emplace_back(static_cast<int>(harmonics), numberAfter(r.out, ", THD: ", from));
  }
  ASSERT_EQ(found.size(), 2u) << r.out;
  EXPECT_EQ(found[0].first, 10);
  EXPECT_NEAR(found[0].second, 100 * std::sqrt(1.0 / 9 + 1.0 / 25 + 1.0 / 49 + 1.0 / 81), 0.1);
  EXPECT_EQ(found[1].first, 4);
  EXPECT_NEAR(found[1].second, 100.0 / 3, 0.1);
  // The fundamental's row: harmonic 1 at 50 Hz, magnitude 4/pi.
  std::size_t row = r.out.find("\n 1 ");
  ASSERT_NE(row, std::string::npos) << r.out;
  std::istringstream fields(r.out.substr(row));
  double harmonic = 0.0, frequency = 0.0, magnitude = 0.0;
  fields >> harmonic >> frequency >> magnitude;
  EXPECT_EQ(frequency, 50.0) << r.out;
  EXPECT_NEAR(magnitude, 4 / pi, 2e-3);
}

// ---------------------------------------------------------------------------
// Thinned output: the solver takes the same steps, the CSV keeps some.

// A filtered sine, with the lines that set its run and its output grid.
std::string thinning(const char* run) {
  return std::string("thinning\nVS s 0 SIN(0 1 50)\nR1 s out 1k\nC1 out 0 2u\n.save V(out)\n") + run;
}

TEST_F(StudyTest, ThinnedOutputEqualsTheFullOutputAtTheKeptPoints) {
  const std::string netlist = thinning(".tran 10u 25m\n");
  const SimRun full = run(netlist);
  ASSERT_EQ(full.exitCode, 0) << full.err;
  const SimRun every = run(netlist, {"--every", "7"});
  ASSERT_EQ(every.exitCode, 0) << every.err;
  const std::size_t n = full.csv.rows.size();
  ASSERT_EQ(every.csv.rows.size(), (n - 1) / 7 + 1 + ((n - 1) % 7 != 0 ? 1 : 0));
  for (std::size_t k = 0; k + 1 < every.csv.rows.size(); ++k) EXPECT_EQ(every.csv.rows[k], full.csv.rows[7 * k]);
  EXPECT_EQ(every.csv.rows.back(), full.csv.rows.back());

  // savestep: a uniform grid, linear between the solver's points.
  const SimRun grid = run(thinning(".options savestep=1m\n.tran 10u 25m\n"));
  ASSERT_EQ(grid.exitCode, 0) << grid.err;
  ASSERT_EQ(grid.csv.rows.size(), 26u);
  for (std::size_t k = 0; k < grid.csv.rows.size(); ++k) {
    const double t = grid.csv.rows[k][0];
    EXPECT_NEAR(t, 1e-3 * static_cast<double>(k), 1e-12);
    std::size_t j = 0;
    while (j + 1 < n && full.csv.rows[j + 1][0] < t) ++j;
    const auto& a = full.csv.rows[j];
    const auto& b = full.csv.rows[std::min(j + 1, n - 1)];
    const double expected = b[0] == a[0] ? a[1] : a[1] + (b[1] - a[1]) * (t - a[0]) / (b[0] - a[0]);
    EXPECT_NEAR(grid.csv.rows[k][1], expected, 1e-9) << "t = " << t;
  }
  // ngspice's interp: the same grid from .tran's TSTEP.
  const SimRun interp = run(thinning(".options interp\n.tran 1m 25m 0 10u\n"));
  ASSERT_EQ(interp.exitCode, 0) << interp.err;
  EXPECT_EQ(interp.csv.rows.size(), 26u);
  // The solver's steps do not change.
  std::size_t fromFull = 0, fromGrid = 0;
  const double stepsFull = numberAfter(full.out, "steps accepted", fromFull);
  const double stepsGrid = numberAfter(grid.out, "steps accepted", fromGrid);
  ASSERT_FALSE(std::isnan(stepsFull));
  EXPECT_EQ(stepsFull, stepsGrid);
}

// ---------------------------------------------------------------------------
// Sweeps: the values of .step lines, and the runs of a .step are the runs made one by one.

TEST(Step, ValuesOfListLinearDecadeAndOctaveSteps) {
  const struct {
    const char* line;
    std::vector<double> values;
  } cases[] = {
      {".step param R list 1 2k 3meg", {1, 2e3, 3e6}},
      {".step param R 1 2 0.25", {1, 1.25, 1.5, 1.75, 2}},
      {".step param R 2 1 -0.5", {2, 1.5, 1}},
      {".step R 0 1 0.3", {0, 0.3, 0.6, 0.9}},
      {".step dec param R 1 100 2", {1, std::sqrt(10.0), 10, std::sqrt(1000.0), 100}},
      {".step oct param F 1k 4k 1", {1e3, 2e3, 4e3}},
  };
  for (const auto& c : cases) {
    qsim::Expressions expressions;
    std::vector<qsim::NetlistError> errors;
    int last = 0;
    const auto lines = qsim::logicalLines(std::string("title\n") + c.line, "x.cir", nullptr, errors, last);
    ASSERT_EQ(lines.size(), 2u);
    const qsim::StepAxis axis = qsim::parseStep(lines[1], expressions);
    ASSERT_EQ(axis.values.size(), c.values.size()) << c.line;
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_NEAR(axis.values[k], c.values[k], 1e-9 * c.values[k]) << c.line;
  }
  // A line may give as many values as a sweep may have runs, 100000.
  {
    qsim::Expressions expressions;
    std::vector<qsim::NetlistError> errors;
    int last = 0;
    const auto lines = qsim::logicalLines("title\n.step param R 1 100000 1", "x.cir", nullptr, errors, last);
    EXPECT_EQ(qsim::parseStep(lines[1], expressions).values.size(), 100000u);
  }
  // Nested lines: the first varies fastest.
  const auto points = qsim::sweepPoints({{"A", {1, 2}}, {"B", {10, 20, 30}}});
  ASSERT_EQ(points.size(), 6u);
  EXPECT_EQ(points[1].at("A"), 2);
  EXPECT_EQ(points[1].at("B"), 10);
  EXPECT_EQ(points[2].at("A"), 1);
  EXPECT_EQ(points[2].at("B"), 20);
}

// A value given with -p and swept by .step: the sweep refuses it instead
// of letting the .step win silently.
TEST_F(StudyTest, ParameterGivenWithPAndSteppedIsAnError) {
  const SimRun r = run("steps\n.param R=1\nR1 a 0 {R}\n.step param R list 1 2\nV1 a 0 1\n.tran 1m 2m\n", {"-p", "r=3"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("circuit.cir:4:1: error: parameter R is stepped here and given with -p: give it in one place"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.csv.header.empty());
}

// Netlists built to exhaust the reader: each finishes at once with its
// result (the ones that end in an error are rows of kBadNetlists). The deep
// cases are generated: 2,000 definitions nested in one another, 40 levels
// of .func that each call the level below twice.
TEST_F(StudyTest, DeepNestingEndsInAnAnswerNotInTheStackOrTheMemory) {
  std::string nested;
  for (int k = 0; k < 2000; ++k) nested += ".subckt N" + std::to_string(k) + " a\n";
  nested += "R1 a 0 1\n";
  for (int k = 0; k < 2000; ++k) nested += ".ends\n";
  nested += "X0 n N1999\n";
  struct Case {
    const char* what;
    std::string lines;
    double v;  // .meas v
  };
  const Case cases[] = {
      {"definitions nested", nested + "V1 n 0 1\n.meas tran v AVG I(X0.R1)\n", 1.0},
      // f40(1) = 2^40, scaled to a volt.
      {"functions calling alike",
       functionLevels("a") + "V1 n 0 {f40(1)/1099511627776}\nR1 n 0 1\n.meas tran v AVG V(n)\n", 1.0},
  };
  for (const auto& c : cases) {
    const SimRun r = run("deep\n" + c.lines + ".tran 1m 2m\n", {"--meas", (dir_ / "m.csv").string()});
    ASSERT_EQ(r.exitCode, 0) << c.what << ":\n" << r.err;
    EXPECT_NEAR(readCsv(dir_ / "m.csv").at(0, "v"), c.v, 1e-12) << c.what;
  }
}

// .func is called, not pasted: arguments are values, so a parameter of the
// same name outside is untouched; a failed measurement makes a PARAM that
// uses it fail; a braced expression may go on on a '+' line.
TEST_F(StudyTest, FunctionsContinuationsAndFailedMeasurements) {
  SimRun r;
  Csv m;
  measure("f\n.param a=10\n.func lin(a, b) {a + b*time}\n.func sq(x) {x*x}\n"
          "V1 n 0 {lin(1, 1k) + sq(a) + a}\nR1 n 0 1\n"
          "V2 c 0 {1 +\n+ 2 *\n+ 3}\nR2 c 0 1\n"
          ".meas tran v0 FIND V(n) AT=0\n.meas tran v1 FIND V(n) AT=1m\n.meas tran c AVG V(c)\n"
          ".meas tran never WHEN V(c)=100\n.meas tran twice PARAM='never*2'\n.tran 10u 1m\n",
          r, m);
  expectMeasured(m, {{"v0", 111.0, 1e-9}, {"v1", 112.0, 1e-9}, {"c", 7.0, 1e-12}});
  EXPECT_TRUE(std::isnan(m.at(0, "twice")));
  EXPECT_NE(r.out.find("twice                 failed: it uses NEVER, which failed"), std::string::npos) << r.out;
}

TEST_F(StudyTest, SweepRowsEqualTheRunsMadeOneByOne) {
  const std::string body =
      "VS in 0 SIN(0 1 100)\nR1 in out {RL}\nC1 out 0 {CL}\n.save V(out)\n"
      ".meas tran vmax MAX V(out)\n.tran 20u 10m\n";
  const SimRun sweep = run("sweep\n.param RL=1k CL=1u\n.step param RL list 500 2k\n"
                           ".step param CL list 1u 10u\n" + body,
                           {"-j", "2", "--meas", (dir_ / "m.csv").string()});
  ASSERT_EQ(sweep.exitCode, 0) << sweep.err;
  ASSERT_GE(sweep.csv.header.size(), 4u);
  EXPECT_EQ(sweep.csv.header[0], "RL");
  EXPECT_EQ(sweep.csv.header[1], "CL");
  const Csv measurements = readCsv(dir_ / "m.csv");
  ASSERT_EQ(measurements.rows.size(), 4u);

  std::size_t row = 0, index = 0;
  for (const char* cl : {"1u", "10u"})
    for (const char* rl : {"500", "2k"}) {
      const SimRun single = run(std::string("single\n.param RL=") + rl + " CL=" + cl + "\n" + body, {}, "single.cir");
      ASSERT_EQ(single.exitCode, 0) << single.err;
      for (const auto& values : single.csv.rows) {
        ASSERT_LT(row, sweep.csv.rows.size());
        const auto& swept = sweep.csv.rows[row++];
        EXPECT_EQ(std::vector<double>(swept.begin() + 2, swept.end()), values) << rl << " " << cl;
      }
      const Csv own = readCsv(dir_ / "out.meas.csv");
      EXPECT_EQ(measurements.rows[index++][2], own.rows[0][0]);
    }
  EXPECT_EQ(row, sweep.csv.rows.size());
}

// A sweep's picture: a legend entry per run up to eight runs, a colour scale
// beyond (gnuplot refuses a script it cannot read, which fails the run with
// exit code 4); the picture options reach it.
TEST_F(StudyTest, SweepPicturesOfFewAndManyRuns) {
  const struct {
    const char* values;
    std::vector<std::string> options;
    int exitCode;
  } cases[] = {
      {"1k 2k 3k", {}, 0},
      {"1k 2k 3k 4k 5k 6k 7k 8k 9k", {"--plot-signals", "v(out)", "--plot-from", "0.2m"}, 0},
      {"1k 2k 3k 4k 5k 6k 7k 8k 9k", {"--plot-signals", "V(NOWHERE)"}, 4},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "sweep.png");
    std::vector<std::string> options = {"--plot", (dir_ / "sweep.png").string(), "-j", "2"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const SimRun r = run(std::string("sweep picture\n.param RL=1k\n.step param RL list ") + c.values +
                             "\nV1 in 0 1\nR1 in out {RL}\nC1 out 0 100n\n.tran 10u 1m\n",
                         options);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.values << ":\n" << r.err;
    EXPECT_EQ(fs::exists(dir_ / "sweep.png"), c.exitCode == 0) << c.values;
  }
}

TEST_F(StudyTest, FailedRunsOfASweepAreListedAndTheOthersComplete) {
  const SimRun r = run("sweep with a bad point\n.param RL=1k\n.step param RL list 1k -1 2k\n"
                       "V1 in 0 1\nR1 in out {RL}\nC1 out 0 1u\n.tran 10u 1m\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.out.find("runs                    3 (1 failed"), std::string::npos) << r.out;
  const auto failed = r.out.find("FAILED  RL=-1: ");
  ASSERT_NE(failed, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("circuit.cir:5:11: error: the resistance must be positive", failed), std::string::npos) << r.out;
  ASSERT_FALSE(r.csv.rows.empty());
  EXPECT_EQ(r.csv.rows.front()[0], 1000.0);
  EXPECT_EQ(r.csv.rows.back()[0], 2000.0);
}

}  // namespace
