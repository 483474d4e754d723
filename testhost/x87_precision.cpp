/*
 * Sets the x87 precision-control field on 32-bit x86 Windows builds and applies it from a
 * --x87-precision=N command-line option. setX87Precision maps 24, 53 or 64 bits to its _controlfp
 * mask and returns an empty string on success or a reason otherwise. applyX87PrecisionOption reads
 * each matching argument, passes the number to setX87Precision and compacts argv over the options
 * it consumed.
 */
#include "x87_precision.h"

#include <cstdlib>
#include <cstring>
#if defined(_WIN32) && defined(__i386__)
#include <float.h>
#endif

namespace quorvel::testing {

std::string setX87Precision(int bits) {
#if defined(_WIN32) && defined(__i386__)
  unsigned control = 0;
  switch (bits) {
    case 24:
      control = _PC_24;
      break;
    case 53:
      control = _PC_53;
      break;
    case 64:
      control = _PC_64;
      break;
    default:
      return "precision control takes 24, 53 or 64 bits, not " + std::to_string(bits);
  }
  // _MCW_PC limits the change to the precision bits; rounding and exception masks keep their
  // settings.
  _controlfp(control, _MCW_PC);
  return "";
#else
  (void)bits;
  return "the x87 precision control exists only for 32-bit x86 Windows programs";
#endif
}

bool applyX87PrecisionOption(int& argc, char** argv, std::string& message) {
  constexpr const char* kOption = "--x87-precision=";
  const std::size_t length = std::strlen(kOption);
  // kept starts at 1 so argv[0] stays, and each argument that is not the option moves down in its
  // original order.
  int kept = 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kOption, length) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    char* end = nullptr;
    const long bits = std::strtol(argv[i] + length, &end, 10);
    // Rejects an empty number or trailing characters, such as "--x87-precision=53x".
    if (end == argv[i] + length || *end != '\0') {
      message = std::string("cannot read ") + argv[i];
      ok = false;
    } else if (std::string reason = setX87Precision(static_cast<int>(bits)); !reason.empty()) {
      message = reason;
      ok = false;
    } else {
      message = "x87 precision control set to " + std::to_string(bits) + " bits";
    }
  }
  // If the option appears several times, each is applied in turn, message holds the last outcome,
  // and ok stays false once any of them failed.
  argc = kept;
  argv[argc] = nullptr;
  return ok;
}

}  // namespace quorvel::testing
