#include "electrical/transforms.h"

#include <cmath>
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

}  // namespace quorvel
