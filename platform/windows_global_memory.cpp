// Windows: the handles the host passes are the system's own global-memory
// handles, carried in 32-bit fields of the host's records.
#if defined(_WIN32)
#include <windows.h>

#include <cstdint>

#include "platform/global_memory.h"

namespace quorvel::platform {

void* lockHandle(GlobalHandle handle) {
  return GlobalLock(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(handle)));
}

void unlockHandle(GlobalHandle handle) {
  GlobalUnlock(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(handle)));
}

}  // namespace quorvel::platform
#endif
