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

}  // namespace quorvel
