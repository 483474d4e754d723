#pragma once
// Coordinate transforms of the stator: phase (a, b, c), stationary alpha/beta/
// zero and rotor-fixed d/q/zero, amplitude-invariant, with the permanent
// magnet on the d axis.
#include <cmath>

namespace quorvel {

struct TransformConstants {
  double sqrt3 = std::sqrt(3.0);
  double halfSqrt3 = sqrt3 / 2.0;   // a
  double thirdSqrt3 = sqrt3 / 3.0;
  double oneThird = 1.0 / 3.0;
  double twoThirds = 2.0 / 3.0;
};
inline const TransformConstants kTransform{};

inline constexpr double kTwoPi = 6.283185307179586;

// P * rotor angle reduced by whole turns into [-2pi, 2pi]; exactly 2pi stays.
double reduceElectricalAngle(double theta);

struct DqzCurrents {
  double d;
  double q;
  double zero;
};

// Phase currents to d/q/zero at the angle with sine s and cosine c.
DqzCurrents phaseToDqz(double s, double c, double ia, double ib, double ic);

struct PhaseCurrents {
  double a;
  double b;
  double c;
};

// d/q/zero currents to phase currents, through alpha/beta.
PhaseCurrents dqzToPhase(double s, double c, double d, double q, double zero);

}  // namespace quorvel
