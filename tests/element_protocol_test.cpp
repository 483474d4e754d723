// The element handlers' contract: each one acts on exactly the operation
// codes it implements and leaves everything untouched on every other code;
// the enable rules; the numeric helpers the elements share.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "element_harness.h"
#include "mechanics/numeric_helpers.h"
#include "abi/variable_layout.h"

namespace quorvel::testing {
namespace {

// NaN and infinity feed the enable cases and the numeric helpers at their non-finite edges.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// implemented lists the operation codes on which the handler must change at least one byte of the
// block, the data or the Jacobian; on every code outside the set, all three must stay
// byte-identical.
struct HandlerCodes {
  const char* name;
  ElementHandler handler;
  std::set<unsigned> implemented;
};

// Code 1 is in every set, and code 7 in every set except the lock's, which alone has 12. No
// handler lists 0, 2, 11, 16, 24 or 255, so every handler must leave everything untouched on
// those.
const HandlerCodes kHandlers[] = {
    {"viscous", ViscousFrictionElement, {1, 7, 10, 17, 21}},
    {"polynomial", PolynomialFrictionElement, {1, 7, 10, 17, 21, 22, 23}},
    {"Coulomb", CoulombFrictionElement, {1, 7, 8, 9, 10, 15, 17, 19, 21, 22, 23}},
    {"stick", StickFrictionElement, {1, 7, 8, 10, 15, 17, 23}},
    {"characteristic", CharacteristicFrictionElement, {1, 7, 10, 17, 19, 21, 22, 23}},
    {"external", ExternalTorqueElement, {1, 7, 17, 22, 23}},
    {"position limit", PositionLimitElement, {1, 7, 8, 10, 15, 17, 23}},
    {"lock", LockElement, {1, 9, 10, 12, 15, 19, 21, 22, 23}},
};

// Every code of the protocol and a few that are not codes at all.
const unsigned kCodes[] = {0, 1, 2, 7, 8, 9, 10, 11, 12, 15, 16, 17, 19, 21, 22, 23, 24, 255};

// A state in which every implemented operation of every handler has
// something to do: elements enabled by their parameters but not yet flagged,
// every current value apart from its accepted copy, a speed band jumped.
void prepareBusyState(LocalInstance& local) {
  // Values go straight into the block. LocalInstance marked every slot numeric, so each one counts
  // as a number, not a name.
  InstanceBlock& b = local.block;
  const std::pair<Param, double> params[] = {
      {Param::KVSC, 2.0},   {Param::KMUL, 1.0},   {Param::KEXP, 2.0},     {Param::MCLB, 1.0},
      {Param::OMEGACLB, 0.5}, {Param::OMEGASTK, 0.1}, {Param::MSTK, 1.0},  {Param::KSTK, 100.0},
      {Param::MFRCCH, 1.0}, {Param::KFRCCH, 2.0}, {Param::MEXT, 3.0},     {Param::KEXT, 1.0},
      {Param::OMEGA0, 2.0}, {Param::PHI0, 3.0},   {Param::PHIU, 1.0},     {Param::PHIL, -1.0},
  };
  for (const auto& [p, v] : params) b.value(p) = v;
  // Current values differ from their accepted copies (OMEGA 1.5 against omegaAccepted -0.5,
  // MFRCCH_VAL 3 against chAccepted 1), so an operation that copies or compares them has something
  // to change.
  b.OMEGA = 1.5;
  b.PHI = 0.5;
  b.MACX = 1.5;
  b.omegaAccepted = -0.5;
  b.MFRCPOL = 5.0;
  b.MFRCCH_VAL = 3.0;
  b.chAccepted = 1.0;
  b.MEXT_VAL = 0.5;
  b.clbOutside = 1;
  b.clbConductance = 7.0;
  b.sticking = 1;
  b.atUpperAccepted = 1;
  b.limitStickTorque = 9.0;
  b.lockLimitAngle = 0.25;
  b.lockStickConductance = 3.0;
  b.lockLimitConductance = 4.0;
  // The iterate lives in the data block at the record's offsets, so it is set through the bound
  // vectors rather than through the block.
  const HostVectors v = local.vectors();
  v.x.set(var::FrictionNode, 1.5);
  v.x.set(var::StickNode, 0.1);
  v.x.set(var::LimitNode, 0.2);
  // Filling the Jacobian with 0xA5 makes every write show as a changed byte, even a write of zero.
  std::memset(local.jacobianBytes.data(), 0xA5, local.jacobianBytes.size());
}

// For each handler and each code, a fresh busy instance is copied, called once and compared. The
// comparison sees only bytes that differ: an implemented code must change some byte of the block,
// data or Jacobian, and any other code must change none.
TEST(ElementProtocol, EachHandlerActsOnItsCodesOnlyAndAlwaysAnswersTrue) {
  for (const HandlerCodes& h : kHandlers) {
    for (unsigned code : kCodes) {
      LocalInstance local;
      prepareBusyState(local);
      const auto block = bytesOf(local.block);
      const auto data = local.data;
      const auto jacobian = local.jacobianBytes;
      // The answer must be true for every code, including 0 and 255, which are not protocol codes
      // at all.
      EXPECT_TRUE(local.call(h.handler, code)) << h.name << " code " << code;
      const bool changed = bytesOf(local.block) != block || local.data != data || local.jacobianBytes != jacobian;
      EXPECT_EQ(changed, h.implemented.count(code) == 1) << h.name << " code " << code;
    }
  }
}

// Every handler's reset runs in the order of kHandlers. The memsets and the fields set to 1 make
// each byte that reset clears visible as a change from nonzero.
TEST(ElementProtocol, ResetClearsFlagsStatesAndStringReferences) {
  LocalInstance local;
  prepareBusyState(local);
  std::memset(&local.block.enableFlags, 1, sizeof local.block.enableFlags);
  std::memset(&local.block.eventFlags, 1, sizeof local.block.eventFlags);
  local.block.atUpper = local.block.atLower = local.block.stickingAccepted = local.block.clbOutsideAccepted = 1;
  // A nonzero string reference on MCLB, to show that reset drops it.
  local.block.slot(Param::MCLB).hostRef1 = 4;
  for (const HandlerCodes& h : kHandlers) local.call(h.handler, OpReset);
  const InstanceBlock& b = local.block;
  EXPECT_EQ(bytesOf(b.enableFlags), std::vector<std::uint8_t>(sizeof(EnableFlags), 0));
  EXPECT_EQ(bytesOf(b.eventFlags), std::vector<std::uint8_t>(sizeof(EventFlags), 0));
  EXPECT_EQ(b.atUpper + b.atUpperAccepted + b.atLower + b.atLowerAccepted, 0);
  EXPECT_EQ(b.sticking + b.stickingAccepted + b.clbOutside + b.clbOutsideAccepted, 0);
  EXPECT_EQ(b.slot(Param::MCLB).hostRef1, 0);
  // These four return to the defaults the description table lists for them: 0.001, 1e16, 1 and 1.
  EXPECT_EQ(b.value(Param::OMEGACLB), 0.001);
  EXPECT_EQ(b.value(Param::KSTK), 1e16);
  EXPECT_EQ(b.value(Param::KFRCCH), 1.0);
  EXPECT_EQ(b.value(Param::KEXT), 1.0);
  for (double v : {b.MVSC, b.MFRCPOL, b.polAccepted, b.MFRCCLB, b.clbConductance, b.MFRCCH_VAL, b.chAccepted,
                   b.chSlope, b.MEXT_VAL, b.lockLimitAngle, b.lockStickConductance, b.lockLimitConductance,
                   b.limitStickTorque})
    EXPECT_EQ(v, 0.0);
}

// OpCheckEnabled: a parameter given by name always enables; NaN counts as
// non-zero for the tests against 0 and as not positive for the tests > 0.
TEST(ElementProtocol, EnableRules) {
  // flag is both the byte checked in EnableFlags and the index into handlers, so handlers must
  // stay in the order of those bytes.
  struct Case {
    Param param;
    double value;
    bool byName;
    std::size_t flag;  // byte of EnableFlags
    bool enabled;
  };
  // By these cases, the viscous, polynomial, characteristic and external flags follow a non-zero
  // test (MFRCCH = -2 and MEXT = -1 enable). The Coulomb and stick flags follow a positive test,
  // so MCLB = 1e-16 enables while NaN does not.
  const Case cases[] = {
      {Param::KVSC, 0.0, false, 0, false},      {Param::KVSC, 0.1, false, 0, true},
      {Param::KVSC, kNaN, false, 0, true},      {Param::KVSC, 0.0, true, 0, true},
      {Param::KMUL, 0.0, false, 1, false},      {Param::KMUL, 3.0, false, 1, true},
      {Param::KMUL, kNaN, false, 1, true},      {Param::KMUL, 0.0, true, 1, true},
      {Param::MCLB, 0.0, false, 2, false},      {Param::MCLB, 1e-16, false, 2, true},
      {Param::MCLB, kNaN, false, 2, false},     {Param::MCLB, 0.0, true, 2, true},
      {Param::OMEGASTK, 0.0, false, 3, false},  {Param::OMEGASTK, 0.01, false, 3, true},
      {Param::OMEGASTK, kNaN, false, 3, false}, {Param::OMEGASTK, 0.0, true, 3, true},
      {Param::MFRCCH, 0.0, false, 4, false},    {Param::MFRCCH, -2.0, false, 4, true},
      {Param::MFRCCH, kNaN, false, 4, true},    {Param::MFRCCH, 0.0, true, 4, true},
      {Param::MEXT, 0.0, false, 5, false},      {Param::MEXT, -1.0, false, 5, true},
      {Param::MEXT, kNaN, false, 5, true},      {Param::MEXT, 0.0, true, 5, true},
  };
  const ElementHandler handlers[] = {ViscousFrictionElement,        PolynomialFrictionElement,
                                     CoulombFrictionElement,        StickFrictionElement,
                                     CharacteristicFrictionElement, ExternalTorqueElement};
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(c.param) = c.value;
    // isNumeric 0 marks the slot as given by name, and then even a value of 0 enables.
    local.block.slot(c.param).isNumeric = c.byName ? 0 : 1;
    local.call(handlers[c.flag], OpCheckEnabled);
    const auto flags = bytesOf(local.block.enableFlags);
    // A check may set only its own byte; every other byte of the fresh block must stay 0.
    for (std::size_t k = 0; k < flags.size(); ++k)
      EXPECT_EQ(flags[k], k == c.flag && c.enabled ? 1 : 0)
          << "parameter " << static_cast<int>(c.param) << " = " << c.value << (c.byName ? " by name" : "");
  }
}

// The position limits: names always enable; numbers only when ordered, and
// then PHI0 is clamped into them.
TEST(ElementProtocol, LimitEnableRuleAndInitialAngle) {
  struct Case {
    double phiu, phil, phi0;
    bool byName, enabled;
    double phi0After;
  };
  // PHI0 moves only when PHIU > PHIL holds as numbers. A name enables (0, 0) and (-1, 1) but
  // leaves PHI0 at 7, while (3, 1) by name clamps 0 up to 1. Equal bounds (2, 2) and a NaN PHIU
  // leave the limits off.
  const Case cases[] = {
      {1, -1, 2, false, true, 1},      {1, -1, -5, false, true, -1},    {1, -1, 0.5, false, true, 0.5},
      {0, 0, 7, false, false, 7},      {-1, 1, 7, false, false, 7},     {2, 2, 7, false, false, 7},
      {0, 0, 7, true, true, 7},        {-1, 1, 7, true, true, 7},       {3, 1, 0, true, true, 1},
      {kNaN, -1, 7, false, false, 7},
  };
  for (const Case& c : cases) {
    LocalInstance local;
    local.value(Param::PHIU) = c.phiu;
    local.value(Param::PHIL) = c.phil;
    local.value(Param::PHI0) = c.phi0;
    // Only PHIL is marked as given by name, and that alone makes the limits count as named.
    local.block.slot(Param::PHIL).isNumeric = c.byName ? 0 : 1;
    local.call(PositionLimitElement, OpCheckEnabled);
    EXPECT_EQ(local.block.enableFlags.limitsEnabled, c.enabled ? 1 : 0) << c.phiu << " " << c.phil;
    EXPECT_EQ(local.value(Param::PHI0), c.phi0After) << c.phiu << " " << c.phil;
  }
}

TEST(NumericHelpers, Cases) {
  struct Case {
    const char* what;
    std::function<double()> compute;
    double expected;
  };
  // A band edge counts as inside: 0.001 with band 0.001 gives 0, while 0.0011 gives 1. With
  // crossed bounds (1, 0), Clamp tests the lower bound first: 0.5 is below 1 and becomes 1, while
  // 2 is not below it and becomes the upper bound 0. SafePower answers 0 for 0 to a negative
  // power, not infinity. Rapid change: 2 against 1 is a change of 1, not above 1.2, while 2.25 is
  // a change of 1.25.
  const Case cases[] = {
      {"SignWithDeadBand(0.001, 0.001)", [] { return SignWithDeadBand(0.001, 0.001); }, 0},
      {"SignWithDeadBand(-0.001, 0.001)", [] { return SignWithDeadBand(-0.001, 0.001); }, 0},
      {"SignWithDeadBand(-0.0011, 0.001)", [] { return SignWithDeadBand(-0.0011, 0.001); }, -1},
      {"SignWithDeadBand(0.0011, 0.001)", [] { return SignWithDeadBand(0.0011, 0.001); }, 1},
      {"SignWithDeadBand(1e-300, 0)", [] { return SignWithDeadBand(1e-300, 0); }, 1},
      {"SignWithDeadBand(-2, 0)", [] { return SignWithDeadBand(-2, 0); }, -1},
      {"SignWithDeadBand(0, 0)", [] { return SignWithDeadBand(0, 0); }, 0},
      {"SignWithDeadBand(NaN, 1)", [] { return SignWithDeadBand(kNaN, 1); }, 0},
      {"Clamp(5, 0, 1)", [] { return Clamp(5, 0, 1); }, 1},
      {"Clamp(-5, 0, 1)", [] { return Clamp(-5, 0, 1); }, 0},
      {"Clamp(0.5, 0, 1)", [] { return Clamp(0.5, 0, 1); }, 0.5},
      {"Clamp(0.5, 1, 0): lower bound first", [] { return Clamp(0.5, 1, 0); }, 1},
      {"Clamp(2, 1, 0)", [] { return Clamp(2, 1, 0); }, 0},
      {"SafePower(0, 0)", [] { return SafePower(0, 0); }, 1},
      {"SafePower(0, -1)", [] { return SafePower(0, -1); }, 0},
      {"SafePower(0, 2)", [] { return SafePower(0, 2); }, 0},
      {"SafePower(4, -0.5)", [] { return SafePower(4, -0.5); }, 0.5},
      {"SafePower(3, 0)", [] { return SafePower(3, 0); }, 1},
      {"SafePower(3, 2)", [] { return SafePower(3, 2); }, 9},
      {"RapidChangeTest(2, 1, 0, 0, 0, 0)", [] { return RapidChangeTest(2, 1, 0, 0, 0, 0); }, 0},
      {"RapidChangeTest(2.25, 1, 0, 0, 0, 0)", [] { return RapidChangeTest(2.25, 1, 0, 0, 0, 0); }, 1},
      {"RapidChangeTest(-1, 1, 0, 0, 0, 0)", [] { return RapidChangeTest(-1, 1, 0, 0, 0, 0); }, 1},
      {"RapidChangeTest(0, 0, 0, 0, 0, 0)", [] { return RapidChangeTest(0, 0, 0, 0, 0, 0); }, 0},
      {"RapidChangeTest(5, 0, 0, 0, 0, 0)", [] { return RapidChangeTest(5, 0, 0, 0, 0, 0); }, 1},
      {"RapidChangeTest(5, 0, 7, 1, 0, 0)", [] { return RapidChangeTest(5, 0, 7, 1, 0, 0); }, 1},
      {"RapidChangeTest(5, 0, 1.5, 1, 0, 0)", [] { return RapidChangeTest(5, 0, 1.5, 1, 0, 0); }, 0},
      {"RapidChangeTest(0, 0, 0, 0, 3, 1)", [] { return RapidChangeTest(0, 0, 0, 0, 3, 1); }, 1},
      {"PolynomialFrictionLaw(-2, 0, 0, 3, 2, 0, 0, true)",
       [] { return PolynomialFrictionLaw(-2, 0, 0, 3, 2, 0, 0, true); }, -12},
      {"PolynomialFrictionLaw(-2, 0, 0, 3, 2, 0, 0, false)",
       [] { return PolynomialFrictionLaw(-2, 0, 0, 3, 2, 0, 0, false); }, 12},
      {"PolynomialFrictionLaw(-2, 0, 0, 1e20, 2, 0, 0, true)",
       [] { return PolynomialFrictionLaw(-2, 0, 0, 1e20, 2, 0, 0, true); }, -1e16},
      {"PolynomialFrictionLaw(0, 0, 0, 3, 2, 0, 0, true)",
       [] { return PolynomialFrictionLaw(0, 0, 0, 3, 2, 0, 0, true); }, 0},
      {"PolynomialFrictionLaw(3, 1, 2, 1, 1, 1, 4, true): offset speed, linear and constant terms",
       [] { return PolynomialFrictionLaw(3, 1, 2, 1, 1, 1, 4, true); }, 11},
  };
  // Exact equality throughout, so each expected value must come out bit for bit.
  for (const Case& c : cases) EXPECT_EQ(c.compute(), c.expected) << c.what;
  // NaN passes through Clamp unchanged, whichever order the bounds come in.
  EXPECT_TRUE(std::isnan(Clamp(kNaN, 0, 1)));
  EXPECT_TRUE(std::isnan(Clamp(kNaN, 1, 0)));
  // A value inside the bounds comes back as it is, the sign of a zero too.
  EXPECT_TRUE(std::signbit(Clamp(-0.0, 0.0, 1.0)));
  EXPECT_TRUE(std::signbit(Clamp(-0.0, -1.0, 0.0)));
  EXPECT_FALSE(std::signbit(Clamp(0.0, -0.0, 1.0)));
  // Infinite inputs come back as the finite bounds ±kHuge.
  EXPECT_EQ(Clamp(kInf, -kHuge, kHuge), kHuge);
  EXPECT_EQ(Clamp(-kInf, -kHuge, kHuge), -kHuge);
}

// The rapid-change test decides most changes without its division; every
// decision must still be the quotient's, |(v - ref) / ref| > 1.2, at the
// edges of that shortcut too: changes of about 1.1 and 1.2 times the
// reference, subnormal references, references too large for the shortcut,
// overflow, infinities and NaN.
TEST(NumericHelpers, RapidChangeDecidesAsTheQuotient) {
  // Every combination of reference and factor is checked at seven neighbouring doubles around
  // factor × ref, in both value/reference pairs, against the quotient computed in double. For ref
  // 1 and factor 2.2, for example, the values step one unit in the last place at a time across the
  // point where v − 1 reaches 1.2.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double huge = std::numeric_limits<double>::max();
  const double refs[] = {1.0,    -1.0,   3.7e-5, -2.5e7,   0x1p-1000, 0x1p-1001, 0x1p1000, 0x1p1001, 1e-310,
                         3 * tiny, 5 * tiny, tiny, huge, -huge,     kInf,      -kInf,     kNaN};
  const double factors[] = {0.0, 0.5, 1.0, 1.1, 1.2, 2.0, 2.1, 2.2, 2.3, -0.1, -0.2, -0.25, -1.0, 1e300, kInf, kNaN};
  for (const double ref : refs) {
    for (const double factor : factors) {
      const double center = factor * ref;
      double v = center;
      // Starting three steps below the centre, the loop covers the centre and three neighbours on
      // each side.
      for (int k = 0; k < 3; ++k) v = std::nextafter(v, -kInf);
      for (int k = 0; k < 7; ++k, v = std::nextafter(v, kInf)) {
        // The expectation is the rule itself, evaluated in double. A NaN quotient compares false,
        // so any NaN input, or an infinite reference (which makes the quotient NaN), expects no
        // change.
        const bool expected = std::fabs((v - ref) / ref) > 1.2;
        EXPECT_EQ(RapidChangeTest(v, ref, 0, 0, 0, 0), expected) << "v = " << v << ", ref = " << ref;
        // The second value/reference pair, with the first pair zeroed, must decide the same way.
        EXPECT_EQ(RapidChangeTest(0, 0, v, ref, 0, 0), expected) << "v = " << v << ", ref = " << ref;
      }
    }
  }
  // References of a few units of the smallest subnormal, where 1.1 |ref|
  // rounds to whole units: every change up to 3 |ref| either way.
  for (int n = 1; n <= 64; ++n) {
    // m runs from -3n to 3n, so the change spans ±3 |ref|. For n = 5, m = 6 gives 6/5, which
    // rounds to the same double as 1.2 and so expects no change, while m = 7 gives 1.4 and does.
    for (int m = -3 * n; m <= 3 * n; ++m) {
      const double ref = n * tiny;
      const double v = ref + m * tiny;
      EXPECT_EQ(RapidChangeTest(v, ref, 0, 0, 0, 0), std::fabs((v - ref) / ref) > 1.2) << "n = " << n << ", m = " << m;
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
