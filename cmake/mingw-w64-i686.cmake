# 32-bit Windows: cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(MINGW_TRIPLET i686-w64-mingw32)
set(MINGW_ARCH x86)
# float and double arithmetic in SSE registers, as on x86_64: the x87 unit
# would keep them in extended precision, and a value would not be rounded
# where the program stores it. long double stays the x87 80-bit format.
set(MINGW_ARCH_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
