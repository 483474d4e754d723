// Output names and GetOutput indices from any bytes: the first eight bytes
// are the host's double (NaN, infinities and huge values included), the
// rest the name FindOutput compares.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_host.h"

using namespace quorvel;
using namespace quorvel::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static Instance* host = [] {
    auto* h = new Instance;
    char text[] = "2,0.5,,,,,,,,,,,,,,,,,,,,,,,,1";
    h->call(CallSetup, text, nullptr, nullptr);
    return h;
  }();

  double index = 0.0;
  std::memcpy(&index, bytes, size < sizeof index ? size : sizeof index);
  double in[1] = {index};
  double out[1] = {-1.0};
  const std::int32_t status = host->call(CallGetOutput, nullptr, in, out);
  check(status == StatusOk || (status == StatusBadOutputIndex && out[0] == 0.0));

  std::vector<char> name(bytes + (size < 8 ? size : 8), bytes + size);
  name.push_back('\0');
  double found = -1.0;
  check(host->call(CallFindOutput, name.data(), nullptr, &found) == StatusOk);
  check(found >= 0.0 && found <= 77.0 && found == static_cast<int>(found));
  if (found != 0.0) {
    in[0] = found;
    check(host->call(CallGetOutput, nullptr, in, out) == StatusOk);
  }
  return 0;
}
