// Rectifiers of exponential junction diodes run as quorvel-sim runs them:
// each one must reach its end, and the mean DC voltage must not move by
// more than 0.2 % when the step is cut to a tenth. A wrong Newton
// convergence (an iterate taken while a diode's current is still far from
// its linearisation) shows as a run that stops at hmin or as a mean that
// follows the step.
#include <sstream>

#include "sim_fixture.h"

namespace {

using simtest::SimRun;
using simtest::SimTest;

enum class Rectifier { HalfWave, SixPulse };
enum class Source { Stiff, Soft };  // 1 mOhm in series, or 1 mH per phase (5 Ohm for the half-wave)

struct DiodeCase {
  const char* name;
  Rectifier rectifier;
  bool filter;  // a capacitor across the load
  Source source;
  const char* is;
  const char* n;
  const char* rs;
  const char* reltol;  // nullptr: the default
  const char* method;
};

std::string netlist(const DiodeCase& c, const char* step) {
  std::ostringstream text;
  text << c.name << "\n";
  if (c.rectifier == Rectifier::HalfWave) {
    text << "VS s 0 SIN(0 20 50)\nRSRC s a " << (c.source == Source::Stiff ? "1m" : "5") << "\nD1 a p DX\n";
  } else {
    // Three phases in star, the negative rail at ground.
    text << "VA a0 n SIN(0 30 50 0 0 0)\nVB b0 n SIN(0 30 50 0 0 -120)\nVC c0 n SIN(0 30 50 0 0 120)\nRN n 0 1\n";
    for (const char* phase : {"a", "b", "c"}) {
      if (c.source == Source::Stiff)
        text << "R" << phase << " " << phase << "0 " << phase << " 1m\n";
      else
        text << "L" << phase << " " << phase << "0 " << phase << " 1m\n";
    }
    text << "D1 a p DX\nD3 b p DX\nD5 c p DX\nD4 0 a DX\nD6 0 b DX\nD2 0 c DX\n";
  }
  text << ".model DX D(IS=" << c.is << " N=" << c.n << " RS=" << c.rs << ")\n";
  if (c.filter) text << "CF p 0 1000u\n";
  text << "RL p 0 20\n.options method=" << c.method;
  if (c.reltol != nullptr) text << " reltol=" << c.reltol;
  text << "\n.tran " << step << " 40m 0 " << step << "\n.meas tran vdc AVG V(p) FROM=20m TO=40m\n.end\n";
  return text.str();
}

class JunctionDiodeTest : public SimTest, public ::testing::WithParamInterface<DiodeCase> {
 protected:
  double meanDc(const char* step) {
    const SimRun r = run(netlist(GetParam(), step), {"--meas", (dir_ / "m.csv").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(r.csv.rows.empty());
    if (!r.csv.rows.empty()) {
      EXPECT_DOUBLE_EQ(r.csv.rows.back()[0], 40e-3) << "step " << step;
    }
    return simtest::readCsv(dir_ / "m.csv").at(0, "vdc");
  }
};

TEST_P(JunctionDiodeTest, RunsToItsEndAndItsMeanHoldsAtATenthOfTheStep) {
  const double coarse = meanDc("20u");
  const double fine = meanDc("2u");
  EXPECT_GT(fine, 1.0);
  EXPECT_NEAR(coarse, fine, 2e-3 * std::fabs(fine));
}

// Each extreme of IS (1e-15, 1e-6), N (1, 2) and RS (0, 1 Ohm) appears with
// both methods and both tolerances, on both rectifiers, with and without the
// capacitor input filter, from stiff and soft sources.
const DiodeCase kCases[] = {
    {"half_resistive_stiff", Rectifier::HalfWave, false, Source::Stiff, "1e-14", "1", "0", nullptr, "gear"},
    {"half_filter_soft_small_is", Rectifier::HalfWave, true, Source::Soft, "1e-15", "2", "1", "1e-5", "trap"},
    {"half_filter_stiff_large_is", Rectifier::HalfWave, true, Source::Stiff, "1e-6", "1", "0", nullptr, "trap"},
    {"half_filter_soft_gear_tight", Rectifier::HalfWave, true, Source::Soft, "1e-6", "2", "10m", "1e-5", "gear"},
    {"bridge_tester", Rectifier::SixPulse, true, Source::Soft, "1e-12", "1", "10m", "1e-5", "trap"},
    {"bridge_stiff_small_is", Rectifier::SixPulse, true, Source::Stiff, "1e-15", "1", "0", nullptr, "gear"},
    {"bridge_soft_large_is_n2", Rectifier::SixPulse, true, Source::Soft, "1e-6", "2", "1", "1e-5", "gear"},
    {"bridge_resistive_stiff_trap", Rectifier::SixPulse, false, Source::Stiff, "1e-9", "1.5", "10m", "1e-5", "trap"},
    {"bridge_stiff_large_is_trap", Rectifier::SixPulse, true, Source::Stiff, "1e-6", "2", "0", nullptr, "trap"},
    {"bridge_soft_small_is_n2", Rectifier::SixPulse, true, Source::Soft, "1e-15", "2", "0", "1e-5", "gear"},
    {"bridge_soft_rs_default", Rectifier::SixPulse, true, Source::Soft, "1e-12", "1", "1", nullptr, "gear"},
    {"bridge_resistive_soft", Rectifier::SixPulse, false, Source::Soft, "1e-15", "1", "1", nullptr, "gear"},
};

INSTANTIATE_TEST_SUITE_P(Rectifiers, JunctionDiodeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiodeCase>& info) { return std::string(info.param.name); });

// The tester's circuit: the machine plug-in as a generator into a bridge of
// junction diodes with a 1000 uF capacitor and 20 Ohm, at reltol = 1e-5 with
// the trapezoidal rule, to 0.3 s. Its mean DC voltage follows the closed form
// of the six-pulse bridge as examples/generator_rectifier.cir does with
// piecewise-linear diodes.
TEST_F(SimTest, GeneratorIntoAJunctionDiodeBridgeRunsToItsEnd) {
  const SimRun r = run(
      "generator into junction diodes\n"
      ".param KE=0.3 NP=2 W=150 LS=2m RS=0.1\n"
      "VW SHAFT 0 {W}\n"
      "XG A B C N N N SHAFT FREE 0 QUORVEL R1={RS} L1D={LS} L1Q={LS} L1ZERO=1m KE={KE} P={NP} J=10m OMEGA0={W}\n"
      "D1 A P DJ\nD3 B P DJ\nD5 C P DJ\nD4 0 A DJ\nD6 0 B DJ\nD2 0 C DJ\n"
      ".model DJ D(IS=1e-12 N=1 RS=10m)\n"
      "CDC P 0 1000u\nRLOAD P 0 20\n"
      ".options reltol=1e-5 method=trap\n"
      ".tran 20u 0.3 0 20u\n"
      ".meas tran vdc AVG V(P) FROM=0.2 TO=0.3\n"
      ".save V(P)\n.end\n",
      {"--meas", (dir_ / "m.csv").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_DOUBLE_EQ(r.csv.rows.back()[0], 0.3);
  EXPECT_NEAR(simtest::readCsv(dir_ / "m.csv").at(0, "vdc"), 69.8, 0.7);
}

}  // namespace
