# Cross build for 64-bit Windows (PE32+) with Debian's mingw-w64 packages.
# The posix thread variant: GoogleTest and std::mutex need it with GCC 12.
set(QUORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
