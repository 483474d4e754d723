#include "electrical/transforms.h"

#include <cstdint>

namespace quorvel {

double reduceElectricalAngle(double theta) {
  // A 32-bit turn count covers |theta| < 2^31 turns; beyond that fmod
  // removes whole turns exactly instead of overflowing the count.
  constexpr double kTurnLimit = 2147483648.0;
  if (theta > kTwoPi) {
    const double turns = theta / kTwoPi;
    if (turns < kTurnLimit) {
      const auto n = static_cast<std::int32_t>(turns);
      theta = theta - n * kTwoPi;
    } else {
      theta = std::fmod(theta, kTwoPi);
    }
  }
  if (theta < -kTwoPi) {
    const double turns = theta / kTwoPi;
    if (turns > -kTurnLimit) {
      const auto n = static_cast<std::int32_t>(turns);
      theta = theta - n * kTwoPi;
    } else {
      theta = std::fmod(theta, kTwoPi);
    }
  }
  return theta;
}

DqzCurrents phaseToDqz(double s, double c, double ia, double ib, double ic) {
  const TransformConstants& k = kTransform;
  return {
      k.twoThirds * c * ia + (k.thirdSqrt3 * s - k.oneThird * c) * ib + (-(k.oneThird * c) - k.thirdSqrt3 * s) * ic,
      -(k.twoThirds * s) * ia + (k.thirdSqrt3 * c + k.oneThird * s) * ib + (k.oneThird * s - k.thirdSqrt3 * c) * ic,
      (ia + ib + ic) / 3.0,
  };
}

PhaseCurrents dqzToPhase(double s, double c, double d, double q, double zero) {
  const double alpha = c * d - s * q;
  const double beta = s * d + c * q;
  const double a = kTransform.halfSqrt3;
  return {alpha + zero, -0.5 * alpha + a * beta + zero, -0.5 * alpha - a * beta + zero};
}

}  // namespace quorvel
