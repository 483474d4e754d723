#include "component/number_parser.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvel {
namespace {

// Only the first 127 positions are examined; an exponent may run further.
constexpr int kScanLimit = 127;
constexpr int kMaxPower = 308;
// Exponent magnitudes are saturated here so they fail the range test instead
// of wrapping around.
constexpr std::int64_t kExponentCeiling = 1'000'000'000;

constexpr ParsedNumber kInvalid{false, 0.0};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSuffixLetter(char c) { return c != '\0' && std::strchr("EPNUMKepnumk", c) != nullptr; }

int prefixPower(char c) {
  switch (c) {
    case 'K': case 'k': return 3;
    case 'M': case 'm': return -3;  // milli, never mega
    case 'U': case 'u': return -6;
    case 'N': case 'n': return -9;
    default: return -12;            // 'P', 'p'
  }
}

// The exponent after 'E' is read from its last character backwards, so the
// digits form one number whatever blanks or sign stand between them; a sign
// needs at least one digit to its right.
bool readExponent(const char* start, std::int64_t& exponent) {
  const char* end = start + std::strlen(start);
  if (end == start) return false;
  std::int64_t magnitude = 0;
  std::int64_t weight = 1;
  bool anyDigit = false;
  bool signSeen = false;
  bool negative = false;
  for (const char* p = end; p != start;) {
    const char c = *--p;
    if (c == ' ') continue;
    if (isDigit(c)) {
      const int digit = c - '0';
      if (digit != 0) {
        if (weight >= kExponentCeiling) {
          magnitude = kExponentCeiling;
        } else {
          magnitude += digit * weight;
          if (magnitude > kExponentCeiling) magnitude = kExponentCeiling;
        }
      }
      if (weight < kExponentCeiling) weight *= 10;
      anyDigit = true;
    } else if ((c == '+' || c == '-') && anyDigit && !signSeen) {
      signSeen = true;
      negative = c == '-';
    } else {
      return false;
    }
  }
  if (!anyDigit) return false;
  exponent = negative ? -magnitude : magnitude;
  return true;
}

bool onlyBlanks(const char* p) {
  for (; *p != '\0'; ++p)
    if (*p != ' ') return false;
  return true;
}

}  // namespace

ParsedNumber ParseNumber(const char* text) {
  if (text == nullptr) return kInvalid;

  bool anyCharacter = false;
  bool digitSeen = false;
  bool decimalMarkSeen = false;
  bool signSeen = false;
  bool negative = false;
  bool leadingPoint = false;  // a decimal mark before the first significant digit
  int significant = 0;        // s
  int decimalPosition = 0;    // d
  std::int64_t exponent = 0;  // e
  double mantissa = 0.0;      // m = 0.d1d2d3...

  for (int pos = 0; pos < kScanLimit && text[pos] != '\0'; ++pos) {
    const char c = text[pos];
    if (c == ' ') continue;
    anyCharacter = true;
    if (isSuffixLetter(c) && digitSeen) {
      if (c == 'E' || c == 'e') {
        if (!readExponent(text + pos + 1, exponent)) return kInvalid;
      } else {
        if (!onlyBlanks(text + pos + 1)) return kInvalid;
        exponent = prefixPower(c);
      }
      break;
    }
    if (isDigit(c)) {
      digitSeen = true;
      if (c == '0' && significant == 0) {
        if (leadingPoint) --decimalPosition;
      } else {
        ++significant;
        if (c != '0') mantissa += (c - '0') / std::pow(10.0, significant);
      }
    } else if (c == '.' || c == ',') {
      if (decimalMarkSeen) return kInvalid;
      decimalMarkSeen = true;
      if (significant > 0)
        decimalPosition = significant;
      else
        leadingPoint = true;
    } else if (c == '-' || c == '+') {
      if (signSeen) return kInvalid;
      signSeen = true;
      if (c == '-') negative = true;
    } else {
      return kInvalid;
    }
  }

  if (!anyCharacter) return kInvalid;
  std::int64_t power = (decimalPosition != 0 || leadingPoint) ? decimalPosition : significant;
  power += exponent;
  if (power < -kMaxPower || power > kMaxPower) return kInvalid;
  double value = std::pow(10.0, static_cast<double>(power)) * mantissa;
  if (negative) value = -value;
  return {true, value};
}

}  // namespace quorvel
