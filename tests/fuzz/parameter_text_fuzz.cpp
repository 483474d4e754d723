// Any bytes as the parameter text of Setup, then the life of the instance
// with the texts it kept: Initialize and Evaluate hand them to the host,
// Release frees them. The sanitizers watch every read and every free.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_host.h"
#include "abi/instance_block.h"

using namespace quorvel;
using namespace quorvel::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The host's buffer: the bytes and a terminator; embedded zero bytes end
  // the text early, as they would for the host.
  std::vector<char> text(bytes, bytes + size);
  text.push_back('\0');

  Instance host;
  check(host.call(CallSetup, text.data(), nullptr, nullptr) == StatusOk);
  check(text.back() == '\0');

  const auto* block = static_cast<const InstanceBlock*>(GlobalLock(host.instance));
  for (const ParameterSlot& slot : block->params) {
    check(slot.isNumeric == 1 || slot.isNumeric == 0);
    check((slot.isNumeric == 0) == (slot.sourceText != nullptr));
    check(!(slot.value > 1e16) && !(slot.value < -1e16));
  }
  GlobalUnlock(host.instance);

  double in[6] = {0.0, 1e-3, 1e-3, 1e3, 0.0, 1e-12};
  double out[2] = {0.0, 0.0};
  check(host.call(CallInitialize, nullptr, nullptr, nullptr) == StatusOk);
  check(host.call(CallEvaluate, nullptr, in, out) == StatusOk);
  check(host.call(CallAcceptStep, nullptr, nullptr, nullptr) == StatusOk);
  check(host.call(CallRelease, nullptr, nullptr, nullptr) == StatusOk);
  check(host.call(CallRelease, nullptr, nullptr, nullptr) == StatusOk);
  return 0;
}
