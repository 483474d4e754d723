#pragma once
// The precision control of the x87 unit, which many 32-bit Windows hosts set
// to 53 bits for their whole process. Programs that load the plug-in set it
// the same way before any call, to prove that nothing in the plug-in
// depends on it.
#include <string>

namespace quorvel::testing {

// Sets the precision control to `bits` (24, 53 or 64). Empty on success,
// else why not: only 32-bit x86 Windows programs have the control.
std::string setX87Precision(int bits);

// Takes "--x87-precision=N" out of argv and applies it. False, with the
// reason in `message`, when the option is malformed or cannot be applied;
// when it was applied, `message` says so for the program to print.
bool applyX87PrecisionOption(int& argc, char** argv, std::string& message);

}  // namespace quorvel::testing
