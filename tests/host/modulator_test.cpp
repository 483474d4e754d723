// The PWM modulator (A with a PWM model) through quorvel-sim: the gates
// change at the accepted points that their closed forms name, from the
// duties loaded at the carrier's valleys (and peaks), with dead time; and a
// leg of S switches and diodes on an RL load gives the duty's share of the
// DC link.
#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace simtest;

constexpr double kFreq = 10e3;         // Hz, the carrier of every case
constexpr double kHalf = 0.5 / kFreq;  // s
constexpr double kNever = std::numeric_limits<double>::infinity();
const char* const kPhases[] = {"A", "B", "C"};

struct GateEdge {
  double time;  // s
  bool on;
};

struct EdgeCase {
  const char* what;
  const char* model;  // the PWM model's parameters after FREQ
  // The inputs at each load, one per leg (one leg: M; three: MA MB MC).
  std::vector<std::vector<double>> loads;
  double delay = 0.0;  // TD, s
  double dead = 0.0;   // DEAD, s
  bool peaks = false;  // UPDATE=2
  bool svm = false;
  double on = 1.0, off = 0.0;  // VON, VOFF
};

double loadTime(const EdgeCase& c, std::size_t n) {
  return c.peaks ? c.delay + static_cast<double>(n / 2) / kFreq + (n % 2 == 1 ? kHalf : 0.0)
                 : c.delay + static_cast<double>(n) / kFreq;
}

// The duty of each leg from the inputs, clamped to [0, 1].
std::vector<double> duties(const EdgeCase& c, const std::vector<double>& m) {
  double shift = 0.0;
  if (c.svm) shift = (std::max({m[0], m[1], m[2]}) + std::min({m[0], m[1], m[2]})) / 2.0;
  std::vector<double> d;
  for (double mk : m) d.push_back(std::clamp((1.0 + mk - shift) / 2.0, 0.0, 1.0));
  return d;
}

// The edges of u for one leg, from the duty governing each half period:
// on while the carrier (0 at the valleys, 1 at the peaks) is below d.
std::vector<GateEdge> idealEdges(const EdgeCase& c, std::size_t leg) {
  std::vector<GateEdge> edges;
  int level = -1;  // none before the first valley
  auto set = [&](double t, bool on) {
    if (level != static_cast<int>(on)) edges.push_back({t, on});
    level = on;
  };
  for (std::size_t n = 0; n < c.loads.size(); ++n) {
    const double d = duties(c, c.loads[n])[leg];
    const std::size_t period = c.peaks ? n / 2 : n;
    const double t0 = c.delay + static_cast<double>(period) / kFreq, tp = t0 + kHalf;
    if (!c.peaks || n % 2 == 0) {
      set(t0, d > 0.0);
      if (d > 0.0 && d < 1.0) set(t0 + d * kHalf, false);
    }
    if (!c.peaks || n % 2 == 1) {
      set(tp, d >= 1.0);
      if (d > 0.0 && d < 1.0) set(tp + (1.0 - d) * kHalf, true);
    }
  }
  return edges;
}

// The gates' edges: each turns off with the edge of u that ends it and on
// DEAD after the edge that starts it, unless u changes again by then.
void gateEdges(const std::vector<GateEdge>& u, double dead, std::vector<GateEdge>* high, std::vector<GateEdge>* low) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double next = i + 1 < u.size() ? u[i + 1].time : kNever;
    std::vector<GateEdge>& starts = u[i].on ? *high : *low;
    std::vector<GateEdge>& ends = u[i].on ? *low : *high;
    if (!ends.empty() && ends.back().on) ends.push_back({u[i].time, false});
    if (u[i].time + dead < next) starts.push_back({u[i].time + dead, true});
  }
}

// The accepted point of each change of a gate: the last row of the old
// value.
std::vector<GateEdge> csvEdges(const Csv& csv, const std::string& column, double on) {
  std::vector<GateEdge> edges;
  const std::size_t c = csv.column(column);
  for (std::size_t i = 1; i < csv.rows.size(); ++i)
    if (csv.rows[i][c] != csv.rows[i - 1][c]) edges.push_back({csv.rows[i - 1][0], csv.rows[i][c] == on});
  return edges;
}

class EdgeTest : public SimTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeTest, GatesChangeAtTheirClosedForms) {
  const EdgeCase& c = GetParam();
  const std::size_t legs = c.loads.front().size();
  const double stop = loadTime(c, c.loads.size() - 1) + (c.peaks ? kHalf : 2.0 * kHalf);
  // Each input a PWL that holds its value around every load.
  std::ostringstream net;
  net.precision(17);
  net << "modulator edges\n";
  for (std::size_t k = 0; k < legs; ++k) {
    net << "VM" << k << " M" << k << " 0 PWL(";
    for (std::size_t n = 0; n < c.loads.size(); ++n) {
      const double t = loadTime(c, n), margin = 0.2 * kHalf;
      net << (n == 0 ? 0.0 : t - margin) << " " << c.loads[n][k] << " " << t + margin << " " << c.loads[n][k] << " ";
    }
    net << ")\n";
  }
  net << "A1";
  for (std::size_t k = 0; k < legs; ++k) net << " G" << k << "H G" << k << "L";
  net << " PW";
  for (std::size_t k = 0; k < legs; ++k) net << " M" << (legs == 1 ? "" : kPhases[k]) << "={V(M" << k << ")}";
  net << "\n.model PW PWM(FREQ=10k " << c.model << ")\n.tran 1u " << stop << "\n.save";
  for (std::size_t k = 0; k < legs; ++k) net << " V(G" << k << "H) V(G" << k << "L)";
  net << "\n";
  const SimRun r = run(net.str());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (std::size_t k = 0; k < legs; ++k) {
    std::vector<GateEdge> high, low;
    gateEdges(idealEdges(c, k), c.dead, &high, &low);
    for (const auto& [gate, expected] : {std::pair{"H", high}, std::pair{"L", low}}) {
      const std::string column = "V(G" + std::to_string(k) + gate + ")";
      const std::vector<GateEdge> seen = csvEdges(r.csv, column, c.on);
      std::vector<GateEdge> within = expected;
      std::erase_if(within, [&](const GateEdge& e) { return e.time >= stop; });
      ASSERT_EQ(seen.size(), within.size()) << column;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i].time, within[i].time, 1e-12) << column << " edge " << i;
        EXPECT_EQ(seen[i].on, within[i].on) << column << " edge " << i;
      }
      const std::size_t values = r.csv.column(column);
      for (const auto& row : r.csv.rows)
        EXPECT_TRUE(row[values] == c.on || row[values] == c.off) << column << " at " << row[0];
    }
  }
}

// Duties: (1 + m)/2 for SINE; for SVM, m less the mean of its largest and
// smallest, then the same; clamped to [0, 1].
const EdgeCase kEdgeCases[] = {
    {.what = "sine", .model = "", .loads = {{-0.6}, {-0.3}, {0.0}, {0.3}}},
    {.what = "sine with dead time", .model = "DEAD=2u", .loads = {{-0.6}, {-0.3}, {0.0}, {0.3}}, .dead = 2e-6},
    // Duties 0.2 0.275 ... at the valleys and peaks from the first valley at
    // 30 us, both gates off before it.
    {.what = "valleys and peaks",
     .model = "UPDATE=2 TD=30u DEAD=2u VON=15 VOFF=-5",
     .loads = {{-0.6}, {-0.45}, {-0.3}, {-0.15}, {0.0}, {0.15}},
     .delay = 30e-6, .dead = 2e-6, .peaks = true, .on = 15.0, .off = -5.0},
    // d = 0, 1 (m = 1.5 clamped), 0.5, 0 (m = -2 clamped).
    {.what = "duty 0 and 1", .model = "DEAD=2u", .loads = {{-1.0}, {1.5}, {0.0}, {-2.0}}, .dead = 2e-6},
    // d = 0.99 leaves u off for 1 us around each peak, d = 0.01 on for 1 us
    // around the valley between two such periods: shorter than DEAD, neither
    // pulse reaches its delayed gate.
    {.what = "pulses shorter than the dead time", .model = "DEAD=2u", .loads = {{0.98}, {0.98}, {-0.98}, {-0.98}},
     .dead = 2e-6},
    // Duties 0.775 0.375 0.225; then 1 and 0 clamped from 1.025 and -0.025
    // with 0.725 between; then 0.5 for all.
    {.what = "space vector",
     .model = "MODE=SVM DEAD=1u",
     .loads = {{0.6, -0.2, -0.5}, {0.9, 0.3, -1.2}, {0.0, 0.0, 0.0}},
     .dead = 1e-6, .svm = true},
};

INSTANTIATE_TEST_SUITE_P(Modulator, EdgeTest, ::testing::ValuesIn(kEdgeCases), [](const auto& info) {
  std::string name = info.param.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// One leg of S switches and free-wheeling diodes on a 100 V link feeds
// 10 ohm and 10 mH (tau = 1 ms; ten of them pass before the period
// measured) at d = 0.7. The leg's average voltage is d VDC, less
// DEAD FREQ VDC with dead time: the load current, positive throughout,
// flows through the low diode while the high switch waits for its turn-on.
// The tolerance covers the switches' and the diode's drops.
TEST_F(SimTest, InverterLegOnRlLoadAveragesTheDutysShareOfTheLink) {
  for (const auto& [dead, average] : {std::pair{"0", 70.0}, std::pair{"2u", 68.0}}) {
    const SimRun r = run(std::string("leg on RL\nVDC P 0 100\nA1 GH GL PW M={0.4}\n") +
                         "SH P A GH 0 SWM\nSL A 0 GL 0 SWM\nDH A P DFW\nDL 0 A DFW\nRL A X 10\nLL X 0 10m\n"
                         ".model SWM SW(RON=1m ROFF=1MEG VT=0.5)\n.model DFW D(RON=1m ROFF=1MEG VFWD=0.8)\n"
                         ".model PW PWM(FREQ=10k DEAD=" + dead + ")\n.tran 1u 10m\n"
                         ".meas tran vavg AVG V(A) FROM=9.9m TO=10m\n.meas tran iavg AVG I(RL) FROM=9.9m TO=10m\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Csv m = readCsv(dir_ / "out.meas.csv");
    EXPECT_NEAR(m.at(0, "vavg"), average, 0.05) << "DEAD=" << dead;
    EXPECT_NEAR(10.0 * m.at(0, "iavg"), average, 0.05) << "DEAD=" << dead;
  }
}

}  // namespace
