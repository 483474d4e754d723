#pragma once
// The parameters as the host is told about them, written out independently
// of the component's own table: defaults and lower bounds in slot order.
// The upper bound is 1e16 for every parameter.
#include "plugin/abi/instance_block.h"

namespace quorvel::testing {

inline constexpr double kDefaults[kParameterCount] = {1, 0.5, 0.5, 0.05,  1, 1, 0, 0, 0, 1, 0, 0, 0,
                                                      0, 0.001, 0, 0, 1e16, 0, 1, 0, 1, 0, 0, 0, 0};
inline constexpr double kLowerBounds[kParameterCount] = {
    1e-16, 1e-16, 1e-16, 1e-16, 1e-16, 1,     -1e16, -1e16, -1e16, 1e-16, 0,     0,     0,
    0,     0,     0,     0,     1e-16, -1e16, -1e16, -1e16, -1e16, -1e16, -1e16, -1e16, -1e16};

}  // namespace quorvel::testing
