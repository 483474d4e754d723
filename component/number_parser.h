#pragma once
// Lenient parser of numbers written the way engineers write them: '.' or ','
// as decimal mark, blanks anywhere, a sign before or after the digits, an
// exponent or one of the prefixes k, m (milli), u, n, p.
namespace quorvel {

struct ParsedNumber {
  bool valid;
  double value;  // 0.0 whenever valid is false
};

ParsedNumber ParseNumber(const char* text);

// The powers of ten the parser works with, 10^-308 to 10^308, each the
// correctly rounded double (10^-308 is subnormal). They come from a table of
// compile-time constants, not from the platform's pow, so that every build
// parses a text to the same bits whatever its libm or its x87 precision
// control does.
inline constexpr int kMaxPowerOfTen = 308;
double PowerOfTen(int n);  // |n| <= kMaxPowerOfTen


}  // namespace quorvel
