#pragma once
// The host's own use of global memory: allocate, lock, move and free blocks
// as a host would, on Windows through the system and elsewhere through the
// project's stand-in.
#include <cstddef>
#include <cstdint>

#include "platform/global_memory.h"
#if defined(_WIN32)
#include <windows.h>
#endif

namespace quorvel::testing::memory {

#if defined(_WIN32)
inline HGLOBAL native(GlobalHandle h) { return reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(h)); }
// 0 also for a handle that does not fit the 32-bit fields of the records.
inline GlobalHandle allocate(std::size_t bytes) {
  const auto value = reinterpret_cast<std::uintptr_t>(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes));
  return value > 0xFFFFFFFFu ? 0 : static_cast<GlobalHandle>(value);
}
inline void* lock(GlobalHandle h) { return GlobalLock(native(h)); }
inline void unlock(GlobalHandle h) { GlobalUnlock(native(h)); }
inline unsigned lockCount(GlobalHandle h) { return GlobalFlags(native(h)) & GMEM_LOCKCOUNT; }
inline bool move(GlobalHandle h, std::size_t bytes) {
  return GlobalReAlloc(native(h), bytes, GMEM_MOVEABLE) == native(h);
}
inline void release(GlobalHandle h) { GlobalFree(native(h)); }
#else
inline GlobalHandle allocate(std::size_t bytes) { return GlobalAlloc(kGmemMoveable | kGmemZeroInit, bytes); }
inline void* lock(GlobalHandle h) { return GlobalLock(h); }
inline void unlock(GlobalHandle h) { GlobalUnlock(h); }
inline unsigned lockCount(GlobalHandle h) { return GlobalFlags(h) & kGmemLockCount; }
inline bool move(GlobalHandle h, std::size_t bytes) { return GlobalReAlloc(h, bytes, kGmemMoveable) == h; }
inline void release(GlobalHandle h) { GlobalFree(h); }
#endif

// A handle that was live once and cannot be locked any more.
inline GlobalHandle deadHandle() {
  const GlobalHandle h = allocate(8);
  release(h);
  return h;
}

}  // namespace quorvel::testing::memory
