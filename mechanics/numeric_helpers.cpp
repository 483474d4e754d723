#include "mechanics/numeric_helpers.h"

#include <cmath>

#include "abi/instance_block.h"

namespace quorvel {

int SignWithDeadBand(double x, double band) {
  if (x > band) return 1;
  if (x < -band) return -1;
  return 0;
}

double Clamp(double x, double lo, double hi) {
  if (x < lo) [[unlikely]] return lo;
  if (x > hi) [[unlikely]] return hi;
  return x;
}

namespace {
// base^exponent for a positive exponent. The exponents 1 and 2 of the usual
// linear and quadratic laws are one rounding or none, as pow gives them,
// at the cost of a multiplication instead of a call.
double positivePower(double base, double exponent) {
  if (exponent == 1.0) return base;
  if (exponent == 2.0) return base * base;
  return std::pow(base, exponent);
}
}  // namespace

double SafePower(double base, double exponent) {
  if (base == 0.0) return exponent == 0.0 ? 1.0 : 0.0;
  if (exponent > 0.0) return positivePower(base, exponent);
  if (exponent < 0.0) return 1.0 / positivePower(base, -exponent);
  return 1.0;
}

namespace {
// |(v - ref) / ref| > 1.2, for ref != 0. A change of at most 1.1 |ref|
// cannot pass 1.2 however the quotient and the product round (for a
// subnormal ref as well), so the usual small changes are decided without the
// division, which otherwise lies on the way to the element's event test.
// Above 2^1000 the product could overflow to infinity; there, and for NaN,
// the quotient decides.
bool movedTooFar(double v, double ref) {
  constexpr double kLimit = 1.2;
  const double size = std::fabs(ref);
  if (size <= 0x1p1000 && std::fabs(v - ref) <= 1.1 * size) [[likely]] return false;
  return std::fabs((v - ref) / ref) > kLimit;
}
}  // namespace

bool RapidChangeTest(double a, double aRef, double b, double bRef, double c, double cRef) {
  if (aRef != 0.0 && movedTooFar(a, aRef)) return true;
  if (bRef != 0.0 && movedTooFar(b, bRef)) return true;
  if (cRef != 0.0 && movedTooFar(c, cRef)) return true;
  if (aRef != 0.0 || bRef != 0.0 || cRef != 0.0) return false;
  return a != 0.0 || b != 0.0 || c != 0.0;
}

double PolynomialFrictionLaw(double w, double b, double c, double d, double e, double f, double g, bool applySign) {
  const double diff = std::fabs(w) - std::fabs(f);
  const double m = Clamp(SafePower(std::fabs(diff), e), -kHuge, kHuge);
  double o = b + c * diff + d * m;
  if (applySign) {
    const double s = w > 0.0 ? 1.0 : (w < 0.0 ? -1.0 : 0.0);
    o *= s;
  }
  o += f * g;
  return Clamp(o, -kHuge, kHuge);
}

}  // namespace quorvel
