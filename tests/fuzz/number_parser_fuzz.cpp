// Any bytes, zero-terminated, through ParseNumber: it reads nothing beyond
// the terminator, and its result is (false, +0.0) or a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/number_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::vector<char> text(bytes, bytes + size);
  text.push_back('\0');
  const quorvel::ParsedNumber result = quorvel::ParseNumber(text.data());
  if (result.valid) {
    if (!std::isfinite(result.value)) __builtin_trap();
  } else if (result.value != 0.0 || std::signbit(result.value)) {
    __builtin_trap();
  }
  return 0;
}
