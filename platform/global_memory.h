#pragma once
// Movable global memory blocks addressed by 32-bit handles.
//
// On Windows these are the system's own GlobalAlloc family. Elsewhere the
// project ships a small shared library (quorvel_globalmem) with the same
// names and the semantics a host and the plug-in depend on: handles are
// non-zero 32-bit values, a block is reachable only between GlobalLock and
// GlobalUnlock, and an unlocked block may move.
#include <cstddef>
#include <cstdint>

namespace quorvel {
using GlobalHandle = std::uint32_t;
}

inline constexpr unsigned kGmemMoveable = 0x0002;
inline constexpr unsigned kGmemZeroInit = 0x0040;
inline constexpr unsigned kGmemLockCount = 0x00FF;
inline constexpr unsigned kGmemInvalidHandle = 0x8000;

#if defined(_WIN32)

namespace quorvel::platform {
// The handle values travel through 32-bit record fields; on Windows they
// are converted back to the system's handle type here.
void* lockHandle(GlobalHandle handle);
void unlockHandle(GlobalHandle handle);
}  // namespace quorvel::platform

#else

#if defined(QUORVEL_GLOBALMEM_BUILD)
#define QUORVEL_GLOBALMEM_API __attribute__((visibility("default")))
#else
#define QUORVEL_GLOBALMEM_API
#endif

extern "C" {
// Returns a handle to a zeroed block of `bytes` bytes, or 0.
QUORVEL_GLOBALMEM_API quorvel::GlobalHandle GlobalAlloc(unsigned flags, std::size_t bytes);
// The block's address with its lock count raised by one; null when the
// handle is not live (0, freed, or never issued).
QUORVEL_GLOBALMEM_API void* GlobalLock(quorvel::GlobalHandle handle);
// Lowers the lock count (never below 0); non-zero while the block stays locked.
QUORVEL_GLOBALMEM_API int GlobalUnlock(quorvel::GlobalHandle handle);
// Lock count in the low byte, or kGmemInvalidHandle for a dead handle.
QUORVEL_GLOBALMEM_API unsigned GlobalFlags(quorvel::GlobalHandle handle);
// Resizes an unlocked block; the block always moves, so stale addresses are
// caught early. Returns the (unchanged) handle, or 0 on failure.
QUORVEL_GLOBALMEM_API quorvel::GlobalHandle GlobalReAlloc(quorvel::GlobalHandle handle, std::size_t bytes,
                                                          unsigned flags);
// Frees the block; 0 on success, the handle itself on failure.
QUORVEL_GLOBALMEM_API quorvel::GlobalHandle GlobalFree(quorvel::GlobalHandle handle);
// Size in bytes of a live block, 0 otherwise.
QUORVEL_GLOBALMEM_API std::size_t GlobalSize(quorvel::GlobalHandle handle);
}

namespace quorvel::platform {
inline void* lockHandle(GlobalHandle handle) { return GlobalLock(handle); }
inline void unlockHandle(GlobalHandle handle) { GlobalUnlock(handle); }
}  // namespace quorvel::platform

#endif
