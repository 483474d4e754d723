// Clocked blocks seen from the netlist: a hold, a unit delay and an
// integrator against their difference equations, and a discrete PI around
// an RC plant against the recursion of its exact zero-order-hold model.
#include <cmath>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace simtest;

class ClockedTest : public SimTest {
 protected:
  // The rows at the ticks OFFSET + k PERIOD, in order of k from 0: the
  // first row of each tick's time, where the solver landed on it (the CSV
  // has 12 digits, and the point after the tick is hmin later).
  static std::vector<std::size_t> tickRows(const Csv& csv, double offset, double period) {
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < csv.rows.size(); ++r)
      if (std::fabs(csv.rows[r][0] - (offset + static_cast<double>(rows.size()) * period)) < 1e-9 * period)
        rows.push_back(r);
    return rows;
  }
  // Equal to the 12 digits of the CSV.
  static void expectSame(double written, double expected, double time) {
    EXPECT_NEAR(written, expected, 1e-11 * std::fabs(expected)) << "t = " << time;
  }
};

// At a tick the block reads the circuit as the step that landed there left
// it; its outputs change after that row, and hold until the next tick's.
TEST_F(ClockedTest, HoldDelayAndIntegratorOfARampFollowTheirDifferenceEquations) {
  const SimRun r = run("hold, delay and sum of a ramp\n"
                       "VR R 0 {1000*time}\n"
                       ".model TS CLOCK(PERIOD=1m OFFSET=0.5m)\n"
                       "AH TS V(H)={V(R)}\n"
                       "AD TS V(D)={U} U={V(R)}\n"
                       "AI TS XI={XI + 2*V(R)} V(Y)={XI}\n"
                       "RH H 0 1k\n"
                       ".tran 0.1m 10m\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::size_t> ticks = tickRows(r.csv, 0.5e-3, 1e-3);
  ASSERT_EQ(ticks.size(), 10u);
  double held = 0.0, delayed = 0.0, previous = 0.0, sum = 0.0;
  std::size_t next = 0;
  for (std::size_t row = 0; row < r.csv.rows.size(); ++row) {
    const double time = r.csv.rows[row][0];
    expectSame(r.csv.at(row, "V(H)"), held, time);
    expectSame(r.csv.at(row, "V(D)"), delayed, time);
    expectSame(r.csv.at(row, "V(Y)"), sum, time);
    if (next < ticks.size() && row == ticks[next]) {
      const double sampled = r.csv.at(row, "V(R)");
      held = sampled;
      delayed = previous;
      previous = sampled;
      sum = sum + 2 * sampled;
      ++next;
    }
  }
}

// Blocks on one clock read each other's outputs as they were before the
// tick, as registers of synchronous logic do: two blocks that each add 1 to
// the other's output both count the ticks. (Were one block's new output
// seen by the other at the same tick, they would drift apart: 1 and 2, 3
// and 4, ...)
TEST_F(ClockedTest, BlocksOnOneClockReadEachOthersOutputsFromBeforeTheTick) {
  const SimRun r = run("two registers\n"
                       ".model TS CLOCK(PERIOD=1m OFFSET=0.5m)\n"
                       "AA TS V(A)={V(B) + 1}\n"
                       "AB TS V(B)={V(A) + 1}\n"
                       "RA A 0 1k\nRB B 0 1k\n"
                       ".tran 0.1m 10m\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.csv.last("V(A)"), 10.0);
  EXPECT_EQ(r.csv.last("V(B)"), 10.0);
}

// u[k] = KP e[k] + I[k], I[k] = I[k-1] + KI TS e[k], e[k] = 1 - x[k];
// the RC plant under a held u: x[k+1] = a x[k] + (1 - a) u[k], a = exp(-TS/RC).
TEST_F(ClockedTest, DiscretePiAroundAnRcPlantFollowsItsZDomainRecursion) {
  const SimRun r = run("discrete PI, RC plant\n"
                       ".param KP=0.5 KI=2000 TS=0.1m\n"
                       ".model CLK CLOCK(PERIOD={TS})\n"
                       "API CLK E={1 - V(X)} I={I + KI*TS*E} V(U)={KP*E + I}\n"
                       "RU U X 1k\n"
                       "CX X 0 1u\n"
                       ".options reltol=1e-7 abstol=1e-12 vntol=1e-9 trtol=1\n"
                       ".tran 10u 5m 0 1u\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::size_t> ticks = tickRows(r.csv, 0.0, 0.1e-3);
  ASSERT_EQ(ticks.size(), 51u);  // the last at TSTOP
  const double a = std::exp(-0.1);
  double x = 0.0, integral = 0.0;
  for (std::size_t k = 0; k + 1 < ticks.size(); ++k) {
    EXPECT_NEAR(r.csv.at(ticks[k], "V(X)"), x, 1e-5) << "tick " << k;
    const double e = 1.0 - x;
    integral += 2000 * 0.1e-3 * e;
    const double u = 0.5 * e + integral;
    // Held from the tick to the next one.
    for (std::size_t row = ticks[k] + 1; row <= ticks[k + 1]; ++row) EXPECT_NEAR(r.csv.at(row, "V(U)"), u, 1e-5);
    x = a * x + (1.0 - a) * u;
  }
}

}  // namespace
