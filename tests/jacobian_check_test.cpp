// The Jacobian the host assembles agrees with the residual it forms from rhs
// and the entries, at random iterates, and the pattern is the one the host
// expects to the entry.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "abi/variable_layout.h"
#include "residual.h"

namespace quorvel::testing {
namespace {

// The electrical angle and the rotor speed are measured against GND, but the
// rows that depend on them through x[8] carry no column-8 entry; the
// intrinsic-torque coupling's entries in column 8 have no rhs term.
std::vector<Cell> columnEightExceptions() {
  // Each cell pairs a row with var::GND: the rows 0 to 5 and the two current rows, then GND's own
  // row and the shaft node's row, so the finite-difference comparison leaves exactly these ten
  // cells out.
  std::vector<Cell> cells;
  for (int row : {0, 1, 2, 3, 4, 5, var::I1D, var::I1Q}) cells.push_back({row, var::GND});
  cells.push_back({var::GND, var::GND});
  cells.push_back({var::ShaftNode, var::GND});
  return cells;
}

// A fixed seed makes each iterate reproducible; x and xdot are drawn in turn for each variable, x
// from [-3, 3) and xdot scaled to [-150, 150).
void randomise(TestHost& host, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  for (int i = 0; i < kVariableCount; ++i) {
    host.setX(i, u(rng));
    host.setXdot(i, 50.0 * u(rng));
  }
}

// Three parameter texts times three seeds give nine setups; the random iterate is written only
// after initialize has succeeded.
TEST(JacobianCheck, OwnRowsAgreeWithTheResidualAtRandomIterates) {
  for (const char* parameters : {"", "0.7,0.03,0.05,0.01,1.3,2,1,-0.5,-0.5,0.2", "2,1m,2m,0.5m,0.05,3.5"}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      TestHost host;
      ASSERT_EQ(host.setup(parameters), StatusOk);
      ASSERT_EQ(host.initialize(), StatusOk);
      randomise(host, seed);
      const EvaluateInputs inputs{0.25, 1e-3, 2e3, 1.0, 1e-12};
      // All cells off by more than the 1e-6 passed here are reported, not just the first, each
      // tagged with its parameters and seed.
      for (const Mismatch& m : compareWithFiniteDifferences(host, inputs, columnEightExceptions(), 1e-6))
        ADD_FAILURE() << "parameters '" << parameters << "' seed " << seed << ": (" << m.row << "," << m.column
                      << ") assembled " << m.assembled << ", finite difference " << m.finiteDifference;
    }
  }
}

TEST(JacobianPattern, DeclaresEveryEntryOnceWithItsFlags) {
  TestHost host;
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  // The pattern has 149 entries: the five blocks start at 0, 24, 83, 87 and 113, and the six
  // elements follow from 117.
  ASSERT_EQ(host.entryCount(), 149);
  const InstanceBlock b = host.block();
  EXPECT_EQ(b.entryTotal, 149);
  EXPECT_EQ(b.blockStart[BlockPinA11], 0);
  EXPECT_EQ(b.blockStart[BlockWinding], 24);
  EXPECT_EQ(b.blockStart[BlockTorqueCoupling], 83);
  EXPECT_EQ(b.blockStart[BlockRot1], 87);
  EXPECT_EQ(b.blockStart[BlockAngleIntegration], 113);
  // Each element starts where the one before it ends: 117+4=121, 121+4=125, 125+4=129, 129+8=137,
  // 137+4=141, and 141+8=149, which equals entryTotal.
  const int expectedStarts[kPatternElementCount] = {117, 121, 125, 129, 137, 141};
  const int expectedCounts[kPatternElementCount] = {4, 4, 4, 8, 4, 8};
  for (int e = 0; e < kPatternElementCount; ++e) {
    EXPECT_EQ(b.elements[e].elementStart, expectedStarts[e]) << "element " << e;
    EXPECT_EQ(b.elements[e].elementCount, expectedCounts[e]) << "element " << e;
  }
  // A consistent pattern produces no report, unlike the count mismatch below.
  EXPECT_TRUE(host.reports.empty());

  // Positions as the host reads them: a few anchors of each block kind.
  const struct {
    int k, row, column;
    std::uint8_t flags;
    double value;
  } anchors[] = {
      {0, 0, 12, EntryInRhs, 1.0},        {3, 0, 20, EntryInRhs, 0.0},       {24, 0, 0, 0, 0.0},
      {35, 5, 5, 0, 0.0},                 {36, 9, 0, EntryInRhs, -2.0 / 3},  {47, 10, 10, EntryInRhs, 1.0},
      {58, 12, 15, EntryInRhs | EntryDerivative, 0.0}, {66, 13, 16, EntryInRhs | EntryDerivative, 0.0},
      {71, 14, 17, EntryInRhs | EntryDerivative, 0.0}, {73, 15, 15, EntryInRhs, 1.0},
      {82, 18, 18, EntryInRhs, 1.0},      {83, 8, 8, EntryInRhs, -1.0},      {86, 21, 18, EntryInRhs, -1.0},
      {87, 6, 25, 0, 1.0},                {103, 23, 31, EntryDerivative, 0.0}, {107, 31, 31, 0, -1.0},
      {113, 20, 19, EntryInRhs, -1.0},    {116, 8, 8, EntryInRhs, -1.0},     {117, 19, 19, 0, 0.0},
      {129, 19, 29, 0, 1.0},              {133, 22, 22, EntryInRhs, 0.0},    {141, 20, 30, 0, 1.0},
      {148, 8, 8, EntryInRhs, 0.0},
  };
  // No evaluate has run yet, so each value checked is the one initialize leaves in that entry.
  for (const auto& a : anchors) {
    const Entry e = host.entry(a.k);
    EXPECT_EQ(e.row, a.row) << "entry " << a.k;
    EXPECT_EQ(e.column, a.column) << "entry " << a.k;
    EXPECT_EQ(e.flags, a.flags) << "entry " << a.k;
    EXPECT_DOUBLE_EQ(e.value, a.value) << "entry " << a.k;
  }

  std::set<int> flagBytes;
  // Only the four combinations of two flag bits may occur, and together they must all be present.
  for (int k = 0; k < 149; ++k) flagBytes.insert(host.entry(k).flags);
  EXPECT_EQ(flagBytes, (std::set<int>{0x00, 0x01, 0x80, 0x81}));
}

TEST(JacobianPattern, CountMismatchIsReportedAndInitializeCompletes) {
  TestHost host;
  host.instanceName = "XM7";
  ASSERT_EQ(host.setup(nullptr), StatusOk);
  // The record's count is changed after setup and before initialize, so only initialize sees 150
  // against the 149 entries it declares.
  host.editRecord([](HostInstanceRecord& r) { r.jacobianEntryCount = 150; });
  // The mismatch still returns StatusOk; it shows up only as an error report naming the instance
  // and both counts.
  EXPECT_EQ(host.initialize(), StatusOk);
  EXPECT_TRUE(reported(host.reports, SeverityError,
                       "Quorvel - XM7 : Jacobi matrix index error: \nEnsure that #entries = highest row/column index ! "
                       "\nTotal index count = 149, #entries = 150 !"));
}

TEST(JacobianValues, SecondEvaluateWithUnchangedIterateRewritesNothingDifferently) {
  TestHost host;
  ASSERT_EQ(host.setup("1,0.1,0.2"), StatusOk);
  ASSERT_EQ(host.initialize(), StatusOk);
  randomise(host, 7);
  const EvaluateInputs inputs{0.1, 1e-3, 1e3, 0.0, 1e-12};
  // Values are compared exactly, not within a tolerance, so a second evaluate at the same iterate
  // and inputs must write bit-identical entries.
  ASSERT_EQ(host.evaluate(inputs), StatusOk);
  std::vector<double> first;
  for (int k = 0; k < 149; ++k) first.push_back(host.entry(k).value);
  ASSERT_EQ(host.evaluate(inputs), StatusOk);
  for (int k = 0; k < 149; ++k) EXPECT_EQ(host.entry(k).value, first[static_cast<std::size_t>(k)]) << "entry " << k;
}

}  // namespace
}  // namespace quorvel::testing
