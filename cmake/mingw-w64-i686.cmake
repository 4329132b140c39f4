# Cross-build for 32-bit Windows with Debian's mingw-w64 (posix thread model): the 32-bit
# TarvenNSE.dll that 32-bit programs load, from the same sources as the 64-bit one.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
