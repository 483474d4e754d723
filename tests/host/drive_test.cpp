// The drive examples as a user runs them: the field-oriented speed loop
// settles to its reference behind the switched inverter, the averaged
// inverter agrees with the switched one, the energy from the DC link is
// found again in the machine, the devices and the capacitor, the diode
// bridge behind a generator gives the closed form's mean voltage, and the
// generator into a resistive load takes one Newton iteration per step at any
// speed.
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace simtest;

std::string example(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_EXAMPLES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The example with its lines that begin with each prefix replaced.
std::string adapted(const std::string& name, const std::vector<std::pair<std::string, std::string>>& lines) {
  std::stringstream in(example(name));
  std::string line, out;
  while (std::getline(in, line)) {
    for (const auto& [prefix, replacement] : lines)
      if (line.rfind(prefix, 0) == 0) line = replacement;
    out += line + "\n";
  }
  return out;
}

std::string adapted(const std::string& name, const std::string& tran, const std::string& save) {
  return adapted(name, {{".tran", tran}, {".save", save}});
}

// Trapezoidal integral of f(row) over the rows from `from` seconds on.
template <typename F>
double integral(const Csv& csv, F f, double from = 0.0) {
  double sum = 0.0;
  for (std::size_t i = 1; i < csv.rows.size(); ++i) {
    const double t0 = csv.at(i - 1, "time"), t1 = csv.at(i, "time");
    if (t0 >= from) sum += 0.5 * (t1 - t0) * (f(i - 1) + f(i));
  }
  return sum;
}

double meanFrom(const Csv& csv, const std::string& column, double from, double to) {
  const double span = to - from;
  return integral(csv, [&](std::size_t i) { return csv.at(i, "time") <= to ? csv.at(i, column) : 0.0; }, from) / span;
}

constexpr const char* kSpeeds = ".save V(WREF) XM.OMEGA XM.I1Q XM.I1D";

// Means over 5 ms windows of a switched run and its averaged twin: the PWM
// ripple averages out, the dead time's voltage error does not, and the
// controllers correct for it.
void expectAgreeWithinTheRipple(const Csv& switched, const Csv& averaged) {
  const std::pair<const char*, double> signals[] = {{"XM.OMEGA", 2.0}, {"XM.I1Q", 0.6}, {"XM.I1D", 0.6}};
  for (double from = 0.01; from < 0.3; from += 0.02)
    for (const auto& [name, tolerance] : signals)
      EXPECT_NEAR(meanFrom(switched, name, from, from + 5e-3), meanFrom(averaged, name, from, from + 5e-3), tolerance)
          << name << " at t = " << from;
}

// examples/foc_switched.cir as it is, run once for the tests that read it
// (about a second of processor time each run).
class SwitchedExample : public SimTest {
 protected:
  const SimRun& switched() {
    static const SimRun r = run(example("foc_switched.cir"), {}, "foc_switched.cir");
    return r;
  }
};

TEST_F(SwitchedExample, SettlesToItsSpeedReference) {
  const SimRun& r = switched();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Accelerating at the current limit, the q current holds its 15 A.
  EXPECT_NEAR(meanFrom(r.csv, "XM.I1Q", 0.05, 0.1), 15.0, 0.3);
  EXPECT_NEAR(meanFrom(r.csv, "XM.I1D", 0.05, 0.1), 0.0, 0.3);
  // 3 Nm of load from 0.2 s: the speed is back within 1 % by 0.3 s and
  // the torque carries the load and the viscous friction.
  EXPECT_NEAR(meanFrom(r.csv, "XM.OMEGA", 0.29, 0.3), 150.0, 1.5);
  EXPECT_NEAR(meanFrom(r.csv, "XM.MI", 0.29, 0.3), 3.0 + 1e-3 * 150.0, 0.25);
}

TEST_F(SwitchedExample, TheAveragedInverterAgreesWithItWithinTheRipple) {
  const SimRun& s = switched();
  const SimRun averaged = run(adapted("foc_averaged.cir", ".tran 20u 0.3", kSpeeds), {}, "averaged.cir");
  ASSERT_EQ(s.exitCode, 0) << s.err;
  ASSERT_EQ(averaged.exitCode, 0) << averaged.err;
  expectAgreeWithinTheRipple(s.csv, averaged.csv);
}

TEST_F(SimTest, EnergyFromTheDcLinkBalancesThroughTheInverter) {
  std::string save = ".save V(DC) I(VDC) I(RDC) V(P) V(A) V(B) V(C) V(N) XM.I1A XM.I1B XM.I1C";
  const char* legs[] = {"A", "B", "C"};
  for (const char* leg : legs)
    for (const char* device : {"S%sH", "S%sL", "D%sH", "D%sL"}) {
      char name[8];
      std::snprintf(name, sizeof name, device, leg);
      save += std::string(" I(") + name + ")";
    }
  const SimRun r = run(adapted("foc_switched.cir", ".tran 20u 0.06 0 1u\n.options reltol=1e-4", save), {}, "energy.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Csv& c = r.csv;
  auto v = [&](std::size_t i, const std::string& node) { return node == "0" ? 0.0 : c.at(i, "V(" + node + ")"); };
  const double in = integral(c, [&](std::size_t i) { return -v(i, "DC") * c.at(i, "I(VDC)"); });
  const double resistor = integral(c, [&](std::size_t i) { return 0.1 * std::pow(c.at(i, "I(RDC)"), 2); });
  const double machine = integral(c, [&](std::size_t i) {
    double p = 0.0;
    for (const char* leg : legs) p += (v(i, leg) - v(i, "N")) * c.at(i, std::string("XM.I1") + leg);
    return p;
  });
  // Each device from its first node to its second: switches P-leg and
  // leg-0, diodes leg-P and 0-leg.
  const double devices = integral(c, [&](std::size_t i) {
    double p = 0.0;
    for (const char* leg : legs) {
      const std::string l = leg;
      p += (v(i, "P") - v(i, l)) * c.at(i, "I(S" + l + "H)") + v(i, l) * c.at(i, "I(S" + l + "L)");
      p += (v(i, l) - v(i, "P")) * c.at(i, "I(D" + l + "H)") - v(i, l) * c.at(i, "I(D" + l + "L)");
    }
    return p;
  });
  const double capacitor = 0.5 * 470e-6 * (std::pow(c.last("V(P)"), 2) - std::pow(c.at(0, "V(P)"), 2));
  ASSERT_GT(machine, 10.0);
  ASSERT_GT(devices, 0.0);
  // The trapezoid over the saved points, steps of at most 1 us, is good to
  // about 1e-4 of the energy; the devices alone take 1e-2 of it.
  EXPECT_NEAR(in, resistor + capacitor + machine + devices, 5e-4 * in)
      << "resistor " << resistor << " capacitor " << capacitor << " machine " << machine << " devices " << devices;
}

// The switched drive's first 30 ms, 300 periods of the carrier, with the
// edges of the last 10 ms: a change that the predicted point shows is
// stepped onto rather than cut to after a converged step, the freewheeling
// diode takes over within the settle step of the switch that opens, and the
// step after a change restarts from the one in use before it. Before that
// it took 99 Newton iterations a period and threw away a step at 63 % of
// the changes.
TEST_F(SimTest, SwitchedDriveSpendsFewIterationsPerPwmPeriod) {
  const SimRun r = run(adapted("foc_switched.cir", ".tran 20u 0.03 0 5u", ".save XM.I1Q"), {}, "edges.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::size_t from = 0;
  const double rejected = numberAfter(r.out, "event location", from);
  const double events = numberAfter(r.out, "switch and diode events", from);
  const double iterations = numberAfter(r.out, "Newton iterations", from);
  ASSERT_GT(events, 2000.0) << r.out;
  EXPECT_LT(rejected, 0.15 * events) << r.out;
  EXPECT_LT(iterations / 300.0, 75.0) << r.out;
}

// The same inverter with exponential freewheeling diodes: at the first
// commutations under load Newton must not reuse factors across a limited
// junction update, whose slope changes by decades.
TEST_F(SimTest, SwitchedDriveRunsWithJunctionDiodes) {
  const SimRun r = run(adapted("foc_switched.cir", {{".tran", ".tran 20u 0.03 0 5u"},
                                                    {".save", ".save XM.OMEGA XM.I1Q"},
                                                    {".model DFW", ".model DFW D(IS=1e-12 N=1.5 RS=10m)"}}),
                       {}, "junction.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NEAR(meanFrom(r.csv, "XM.I1Q", 0.025, 0.03), 15.0, 0.5);
}

// The digital drive: currents sampled at the valleys, one period of
// computation delay, space-vector PWM with dead time. It accelerates at
// the current limit, rejects the load step, and its averaged twin (the
// same controller and duty cycles, the legs averaged) follows it within
// the ripple.
TEST_F(SimTest, DigitalDriveSettlesAndItsAveragedTwinFollowsItWithinTheRipple) {
  write("foc_controller.inc", example("foc_controller.inc"));
  const SimRun digital = run(adapted("foc_digital.cir", ".tran 20u 0.3", ".save XM.OMEGA XM.I1Q XM.I1D XM.MI"), {},
                             "digital.cir");
  const SimRun averaged = run(adapted("foc_digital_averaged.cir", ".tran 20u 0.3", kSpeeds), {}, "averaged.cir");
  ASSERT_EQ(digital.exitCode, 0) << digital.err;
  ASSERT_EQ(averaged.exitCode, 0) << averaged.err;
  const Csv& d = digital.csv;
  EXPECT_NEAR(meanFrom(d, "XM.I1Q", 0.05, 0.1), 15.0, 0.3);
  EXPECT_NEAR(meanFrom(d, "XM.I1D", 0.05, 0.1), 0.0, 0.3);
  EXPECT_NEAR(meanFrom(d, "XM.OMEGA", 0.29, 0.3), 150.0, 1.5);
  EXPECT_NEAR(meanFrom(d, "XM.MI", 0.29, 0.3), 3.0 + 1e-3 * 150.0, 0.25);
  expectAgreeWithinTheRipple(d, averaged.csv);
}

// A gate that turns a switch off hands the phase current to a diode, edge
// after edge: the settle step starts from the states the same change led
// to the last time, and confirms them with one factorisation, where the
// diode turning on within the step took a second. Through the first 60 ms
// a change costs 2.3 factorisations with the step that follows it, not 3.1.
TEST_F(SimTest, SettleStartsFromTheStatesTheSameChangeLedToBefore) {
  write("foc_controller.inc", example("foc_controller.inc"));
  const SimRun r = run(adapted("foc_digital.cir", ".tran 20u 0.06", ".save XM.I1Q"), {}, "digital.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::size_t from = 0;
  const double held = numberAfter(r.out, "held outputs changed", from);
  const double factored = numberAfter(r.out, "matrix factorisations", from);
  ASSERT_GT(held, 5000.0) << r.out;
  EXPECT_LT(factored / held, 2.6) << r.out;
}

// The controller compiled from C computes the block's law in the same
// order of operations: the two drives agree to the last digit written,
// through the speed step and the current limit.
TEST_F(SimTest, ControllerInCGivesTheBlocksWaveformsToTheLastDigit) {
  write("foc_controller.inc", example("foc_controller.inc"));
  const std::string save = ".save XM.OMEGA XM.I1Q XM.I1D V(P) V(MA) V(GAH)";
  const SimRun block = run(adapted("foc_digital.cir", ".tran 20u 0.04", save), {}, "block.cir");
  const std::string library = std::string("ACTRL MA MB MC TS LIBRARY=\"") + QUORVEL_FOC_CONTROLLER + "\"";
  const SimRun c = run(adapted("foc_digital_c.cir", {{".tran", ".tran 20u 0.04"}, {".save", save}, {"ACTRL", library}}),
                       {}, "c.cir");
  ASSERT_EQ(block.exitCode, 0) << block.err;
  ASSERT_EQ(c.exitCode, 0) << c.err;
  ASSERT_EQ(block.csv.rows.size(), c.csv.rows.size());
  for (std::size_t row = 0; row < c.csv.rows.size(); ++row) ASSERT_EQ(block.csv.rows[row], c.csv.rows[row]) << row;
}

TEST_F(SimTest, DiodeBridgeMeanVoltageFollowsTheClosedForm) {
  write("drive_blocks.lib", example("drive_blocks.lib"));
  const SimRun r = run(example("generator_rectifier.cir"), {}, "generator_rectifier.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Six-pulse bridge: (3 sqrt(3) / pi) times the phase amplitude KE * W,
  // less two diode drops, less the commutation overlap (3 / pi) w_el L Idc
  // and the resistive drop 2 R1 Idc, with Idc = Vdc / RLOAD.
  const double amplitude = 0.3 * 150.0, wel = 2 * 150.0, inductance = 2e-3, r1 = 0.1, load = 20.0;
  const double closed = (3 * std::sqrt(3.0) / std::numbers::pi * amplitude - 2 * 0.8) /
                        (1 + (3 / std::numbers::pi * wel * inductance + 2 * r1) / load);
  EXPECT_NEAR(meanFrom(r.csv, "V(P)", 0.1, 0.2), closed, 0.01 * closed);
}

// Newton iterations per accepted step, from the summary.
double iterationsPerStep(const SimRun& r) {
  std::size_t from = 0;
  numberAfter(r.out, "Newton iterations", from);
  return numberAfter(r.out, "(", from);
}

// With the rotor held at its speed and no friction, the machine's torques
// towards its inertia are zero in exact arithmetic: differences of terms of
// about a * J * OMEGA (tens of thousands of Nm at these steps) that come out
// as a few units of their last digit, above the absolute tolerance of a
// torque. And at the higher speeds a straight line through the last two
// points misses the sines by more than reltol near their zeros. At every
// speed the predicted point is converged after one iteration (a few steps
// in a hundred take a second: their first iterations run on the factors of
// an earlier step).
TEST_F(SimTest, GeneratorTakesOneNewtonIterationPerStepAtAnySpeed) {
  for (const char* speed : {"W=50", "W=80", "W=100", "W=101", "W=150", "W=200"}) {
    const SimRun r = run(example("generator_load.cir"), {"-p", speed}, "generator_load.cir");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(iterationsPerStep(r), 1.15) << speed;
  }
}

// The averaged digital drive holds I1D at zero: a few milliamperes of it
// are known to reltol of the stator current, not of their own size, and
// the step of 100 us after each tick converges in two iterations where
// the d-axis current alone asked for a third (4.5 a step with the settle
// steps, against 4.0).
TEST_F(SimTest, DAxisCurrentHeldAtZeroIsJudgedAgainstTheStatorCurrent) {
  write("foc_controller.inc", example("foc_controller.inc"));
  const SimRun r = run(adapted("foc_digital_averaged.cir", ".tran 20u 0.1 0 100u", kSpeeds), {}, "averaged.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(iterationsPerStep(r), 4.2) << r.out;
  EXPECT_NEAR(meanFrom(r.csv, "XM.I1D", 0.05, 0.1), 0.0, 0.05);
}

// The step after each tick of the averaged drive starts from a predicted
// point: the differential unknowns with the derivative the settle step
// left, the algebraic ones with their slopes before the tick. The rotor
// angle that turns the machine's Park transform, its speeds and the phase
// currents are algebraic unknowns here; held at their values, Newton's
// second update missed reltol after many ticks (4.46 iterations a step,
// against 3.64). And the zero-sequence rows of the floating star point,
// which carry only rounding divided by hmin after a settle step, are judged
// against the stator's voltage and flux equations: judged alone, they held
// a third of the steps to a second iteration (4.00).
TEST_F(SimTest, StepAfterATickStartsFromTheSlopes) {
  write("foc_controller.inc", example("foc_controller.inc"));
  const SimRun r = run(adapted("foc_digital_averaged.cir", ".tran 20u 0.3 0 100u", kSpeeds), {}, "averaged.cir");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(iterationsPerStep(r), 3.8) << r.out;
}

}  // namespace

// The zero-sequence path by itself: the three primaries on one DC source,
// the star point grounded, the rotor held. The d/q currents stay zero, and
// after many time constants L1ZERO/R1 each phase carries V/R1, and so does
// the zero-sequence current (the mean of the three).
TEST_F(SimTest, GroundedStarCarriesTheZeroSequenceCurrentOfItsResistance) {
  const SimRun r = run("zero sequence\nVA A 0 2\nVDRIVE SHAFT 0 0\n"
                       "XM A A A 0 0 0 SHAFT FREE 0 QUORVEL R1=0.5 L1ZERO=1m KE=0.25 P=3 J=0.02\n"
                       ".tran 100u 30m\n.save XM.I1ZERO XM.I1A XM.I1D XM.I1Q\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NEAR(r.csv.last("XM.I1ZERO"), 2.0 / 0.5, 1e-5);
  EXPECT_NEAR(r.csv.last("XM.I1A"), 2.0 / 0.5, 1e-5);
  EXPECT_NEAR(r.csv.last("XM.I1D"), 0.0, 1e-9);
  EXPECT_NEAR(r.csv.last("XM.I1Q"), 0.0, 1e-9);
}
