#include "mechanics/numeric_helpers.h"

#include <cmath>

#include "plugin/abi/instance_block.h"

namespace quorvel {

int SignWithDeadBand(double x, double band) {
  if (x > band) return 1;
  if (x < -band) return -1;
  return 0;
}

double Clamp(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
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

bool RapidChangeTest(double a, double aRef, double b, double bRef, double c, double cRef) {
  constexpr double kLimit = 1.2;
  if (aRef != 0.0 && std::fabs((a - aRef) / aRef) > kLimit) return true;
  if (bRef != 0.0 && std::fabs((b - bRef) / bRef) > kLimit) return true;
  if (cRef != 0.0 && std::fabs((c - cRef) / cRef) > kLimit) return true;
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
