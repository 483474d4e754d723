# Cross build for 32-bit Windows (PE32) with Debian's mingw-w64 packages.
# The posix thread variant: GoogleTest and std::mutex need it with GCC 12.
set(QUORVEL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Double arithmetic in SSE2 registers, not on the x87 unit: x87 rounds
# intermediate results to 64 bits of mantissa (or to whatever precision
# control the host process has set), so sums, quotients and comparisons
# would differ from every other build. The DLL therefore needs a processor
# with SSE2 (every x86 processor since 2003). The host calling the exports
# may keep its stack only 4-byte aligned; -mstackrealign lets the code
# that needs 16 bytes realign it.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
