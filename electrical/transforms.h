#pragma once
// Coordinate transforms of the stator: phase (a, b, c), stationary
// alpha/beta/zero and rotor-fixed d/q/zero, amplitude-invariant, with the
// permanent magnet on the d axis. Every use of a transform, for outputs,
// equation rows and their derivatives, goes through these functions.
#include <numbers>

namespace quorvel {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
static_assert(kTwoPi == 6.283185307179586);

// sqrt(3) rounded once, the value std::sqrt(3.0) returns; the coefficients
// formed from it and the thirds rounded once each.
inline constexpr double kHalfSqrt3 = std::numbers::sqrt3 / 2.0;
inline constexpr double kThirdSqrt3 = std::numbers::sqrt3 / 3.0;
inline constexpr double kOneThird = 1.0 / 3.0;
inline constexpr double kTwoThirds = 2.0 / 3.0;

// P * rotor angle reduced by whole turns into [-2pi, 2pi]; exactly 2pi stays.
double reduceElectricalAngle(double theta);

// The electrical angle of the d axis against the alpha axis, by its sine and
// cosine.
struct AxisAngle {
  double sin;
  double cos;
};

struct AlphaBeta {
  double alpha;
  double beta;
};

struct DirectQuadrature {
  double d;
  double q;
};

struct Phases {
  double a;
  double b;
  double c;
};

// Unit vectors of the d and q axes in the alpha/beta plane. A growing angle
// turns d towards q: d(dAxis)/dtheta = qAxis, d(qAxis)/dtheta = -dAxis.
constexpr AlphaBeta dAxis(AxisAngle t) { return {t.cos, t.sin}; }
constexpr AlphaBeta qAxis(AxisAngle t) { return {-t.sin, t.cos}; }

// d/q to alpha/beta: d * dAxis + q * qAxis.
constexpr AlphaBeta toAlphaBeta(AxisAngle t, DirectQuadrature v) {
  return {t.cos * v.d - t.sin * v.q, t.sin * v.d + t.cos * v.q};
}

// alpha/beta to d/q: the projections on the two axes.
constexpr DirectQuadrature toDirectQuadrature(AxisAngle t, AlphaBeta v) {
  return {t.cos * v.alpha + t.sin * v.beta, t.cos * v.beta - t.sin * v.alpha};
}

// alpha/beta to the three phases, the zero sequence left out.
constexpr Phases toPhases(AlphaBeta v) {
  return {v.alpha, -0.5 * v.alpha + kHalfSqrt3 * v.beta, -0.5 * v.alpha - kHalfSqrt3 * v.beta};
}

// alpha/beta/zero to the three phases.
constexpr Phases toPhases(AlphaBeta v, double zero) {
  const Phases p = toPhases(v);
  return {p.a + zero, p.b + zero, p.c + zero};
}

// The three phases to alpha/beta/zero: the rows of kClarke applied to
// (a, b, c), the zero sequence as their mean.
inline constexpr double kClarke[3][3] = {
    {kTwoThirds, -kOneThird, -kOneThird},
    {0.0, kThirdSqrt3, -kThirdSqrt3},
    {kOneThird, kOneThird, kOneThird},
};
struct AlphaBetaZero {
  AlphaBeta alphaBeta;
  double zero;
};
constexpr AlphaBetaZero toAlphaBetaZero(Phases p) {
  return {{kClarke[0][0] * p.a + kClarke[0][1] * p.b + kClarke[0][2] * p.c, kClarke[1][1] * p.b + kClarke[1][2] * p.c},
          (p.a + p.b + p.c) / 3.0};
}

}  // namespace quorvel
