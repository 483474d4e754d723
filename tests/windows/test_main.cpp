// The test program's main on Windows: --x87-precision=53 sets the x87
// precision control as many 32-bit hosts do, before any test runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "x87_precision.h"

int main(int argc, char** argv) {
  std::string message;
  if (!quorvel::testing::applyX87PrecisionOption(argc, argv, message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }
  if (!message.empty()) std::printf("%s\n", message.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
