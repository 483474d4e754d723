#pragma once
// The listing: what a plug-in answers on fixed inputs, written as text so
// that two builds (Linux and 32-bit Windows, or two x87 precision controls)
// can be compared line by line.
//
//   param T K NAME BITS VALUE   output K after Setup with parameter text T:
//                               must agree to the bit
//   value T WHAT K BITS VALUE   rhs, Jacobian value or output after each of
//                               two Evaluates: must agree within a relative
//                               1e-11 (sin, cos and pow of the platforms
//                               differ in the last bits)
#include <iosfwd>
#include <string>
#include <vector>

#include "checks.h"

namespace quorvel::check {

// Writes the listing of every parameter text; false when a call fails.
bool writeListing(const testing::PluginApi& api, const std::vector<std::string>& parameterTexts, std::ostream& out,
                  std::string& error);

// Compares two listings; every difference goes to `differences`. True when
// they agree.
bool compareListings(std::istream& a, std::istream& b, std::vector<std::string>& differences);

}  // namespace quorvel::check
