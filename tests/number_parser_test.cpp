// The grammar of ParseNumber as one table of texts and results. A valid
// result is the parser's own arithmetic: the mantissa 0.d1d2d3... summed
// digit by digit as d/10^s, then times 10^p. That differs from the C
// library's conversion in the last bit for some texts ('1.5' is one bit
// above 1.5), so the expected values are computed here the same way, with
// the parser's own powers of ten.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "component/number_parser.h"

namespace quorvel {
namespace {

// The value of the significant digits `digits` with the decimal point moved
// to power p.
double digitValue(const std::string& digits, int p, bool negative = false) {
  double m = 0.0;
  int s = 0;
  for (char c : digits) {
    ++s;
    if (c != '0') m += (c - '0') / PowerOfTen(s);
  }
  const double v = PowerOfTen(p) * m;
  return negative ? -v : v;
}

struct Case {
  std::string text;
  bool valid;
  double value;
};

Case valid(std::string text, double value) { return {std::move(text), true, value}; }
Case invalid(std::string text) { return {std::move(text), false, 0.0}; }

TEST(ParseNumber, Grammar) {
  const Case cases[] = {
      // digits, decimal marks, blanks, signs
      valid("10", digitValue("1", 2)),
      valid("1.5", digitValue("15", 1)),
      valid("1,5", digitValue("15", 1)),
      valid(" 1 2 ", digitValue("12", 2)),
      valid("123.45", digitValue("12345", 3)),
      valid("0.0012", digitValue("12", -2)),
      valid("00012", digitValue("12", 2)),
      valid(".5", digitValue("5", 0)),
      valid("5.", digitValue("5", 1)),
      valid("10.5", digitValue("105", 2)),
      valid("-5", digitValue("5", 1, true)),
      valid("5-", digitValue("5", 1, true)),
      valid("- 5", digitValue("5", 1, true)),
      valid("5.-", digitValue("5", 1, true)),
      valid("+5", digitValue("5", 1)),
      valid("0", 0.0),
      valid("0.0", 0.0),
      valid(".", 0.0),
      valid("+", 0.0),
      valid("-", -0.0),
      valid("-0", -0.0),
      // unit prefixes: M is milli
      valid("2k", digitValue("2", 4)),
      valid("4.7u", digitValue("47", -5)),
      valid("3M", digitValue("3", -2)),
      valid("3m", digitValue("3", -2)),
      valid("1n", digitValue("1", -8)),
      valid("22p", digitValue("22", -10)),
      valid("22P", digitValue("22", -10)),
      valid("5 k ", digitValue("5", 4)),
      valid("0k", 0.0),
      invalid("5kk"),
      invalid("5k1"),
      invalid("5k-"),
      // exponents
      valid("1e5", digitValue("1", 6)),
      valid("1E+5", digitValue("1", 6)),
      valid("1 e 5", digitValue("1", 6)),
      valid("1e 5 ", digitValue("1", 6)),
      valid("1e-3", digitValue("1", -2)),
      valid("1e2-3", digitValue("1", -22)),
      valid("1.5e3", digitValue("15", 4)),
      valid("1.e5", digitValue("1", 6)),
      valid("-1e2", digitValue("1", 3, true)),
      valid("1-e2", digitValue("1", 3, true)),
      valid("0e5", 0.0),
      valid("1e-0000000000000000000000001", digitValue("1", 0)),
      valid("1e" + std::string(150, ' ') + "2", digitValue("1", 3)),  // the exponent is read to the end
      valid("1e" + std::string(200, '0') + "5", digitValue("1", 6)),
      invalid("1E"),
      invalid("1E "),
      invalid("1e+"),
      invalid("1e5-"),
      invalid("1e--5"),
      invalid("1e+-5"),
      invalid("1e5.0"),
      invalid("1e5k"),
      invalid("1e1000000000000000000000"),  // far out of range, never wraps around
      invalid("1e-99999999999999999999999"),
      // suffix letters before any digit, other characters
      invalid("k5"),
      invalid("e5"),
      invalid("abc"),
      invalid("1x"),
      invalid("\t5"),
      invalid("5\xe9"),
      invalid("1.2.3"),
      invalid("1,2.3"),
      invalid("+-1"),
      invalid("--1"),
      invalid(""),
      invalid("   "),
      // range of the power
      valid("9e307", digitValue("9", 308)),
      invalid("1e308"),
      invalid("10e307"),
      invalid(".1e309"),
      valid("1e-308", digitValue("1", -307)),
      valid("1e-309", digitValue("1", -308)),
      invalid("1e-310"),
      valid("0.001e-305", digitValue("1", -307)),
      // only positions 0..126 are examined
      valid(std::string(126, ' ') + "5", digitValue("5", 1)),
      invalid(std::string(127, ' ') + "5"),
      valid(std::string(130, '1'), digitValue(std::string(127, '1'), 127)),
      invalid(std::string(126, '1') + "x"),
      valid(std::string(127, '1') + "x", digitValue(std::string(127, '1'), 127)),
  };
  for (const Case& c : cases) {
    const ParsedNumber result = ParseNumber(c.text.c_str());
    EXPECT_EQ(result.valid, c.valid) << "'" << c.text << "'";
    EXPECT_EQ(std::bit_cast<std::uint64_t>(result.value), std::bit_cast<std::uint64_t>(c.value))
        << "'" << c.text << "' gave " << result.value << ", expected " << c.value;
  }
}

TEST(ParseNumber, OwnArithmeticNotTheLibrarys) {
  EXPECT_EQ(ParseNumber("1.5").value, 1.5000000000000002);
  EXPECT_EQ(ParseNumber("1,5").value, std::nextafter(1.5, 2.0));
  const double subnormal = ParseNumber("1e-309").value;
  EXPECT_GT(subnormal, 0.0);
  EXPECT_LT(subnormal, 2.2250738585072014e-308);
}

// Bits of the Linux x86_64 build. The 32-bit Windows build has to give the
// same whatever its x87 precision control: these texts came out one bit off
// there while the powers of ten came from mingw's pow. '1e22' and '5e209'
// need 10^23 and 10^210, where glibc's pow is one bit above the correctly
// rounded power.
TEST(ParseNumber, SameBitsOnEveryPlatform) {
  const struct {
    const char* text;
    std::uint64_t bits;
  } cases[] = {
      {"1.5", 0x3ff8000000000001u},      {"7.77", 0x401f147ae147ae15u},    {"33m", 0x3fa0e5604189374bu},
      {"0.000123", 0x3f201f31f46ed246u}, {"2.5e-3", 0x3f647ae147ae147bu},  {"5.5u", 0x3ed711947cfa26a3u},
      {"2.2n", 0x3e22e5d9e5c45271u},     {"8.8p", 0x3da359f5a7b28179u},    {".000456", 0x3f3de26916440f24u},
      {"1e-300", 0x01a56e1fc2f8f359u},   {"123.456789k", 0x40fe240c9fbe76c9u},
      {"9.87654321e-200", 0x169e3d71fab5497bu},                             {"0.1", 0x3fb999999999999au},
      {"1e22", 0x4480f0cf064dd592u},     {"5e209", 0x6b78557f31326bbbu},
  };
  for (const auto& c : cases) {
    const ParsedNumber result = ParseNumber(c.text);
    EXPECT_TRUE(result.valid) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(result.value), c.bits) << c.text << " gave " << result.value;
  }
}

// Exactly representable powers are built by multiplication; the others are
// checked against glibc's pow, which is correctly rounded for every power
// but two: 10^23 lies exactly between two doubles (the table keeps the even
// one, pow the odd one) and at 10^210 pow is 0.5015 units in the last place
// off. At both the table holds the double below pow's.
TEST(PowerOfTen, CorrectlyRoundedForEveryPower) {
  double exact = 1.0;
  for (int n = 0; n <= 22; ++n, exact *= 10.0) EXPECT_EQ(PowerOfTen(n), exact) << n;
#if defined(__GLIBC__)
  for (int n = -kMaxPowerOfTen; n <= kMaxPowerOfTen; ++n) {
    const double glibc = std::pow(10.0, n);
    if (n == 23 || n == 210)
      EXPECT_EQ(PowerOfTen(n), std::nextafter(glibc, 0.0)) << n;
    else
      EXPECT_EQ(PowerOfTen(n), glibc) << n;
  }
#endif
  EXPECT_GT(PowerOfTen(-kMaxPowerOfTen), 0.0);
  EXPECT_LT(PowerOfTen(-kMaxPowerOfTen), 2.2250738585072014e-308);  // subnormal
}

TEST(ParseNumber, NullIsInvalid) {
  const ParsedNumber result = ParseNumber(nullptr);
  EXPECT_FALSE(result.valid);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(result.value), 0u);
}

}  // namespace
}  // namespace quorvel
