# Cross-compiling for Windows with Debian's MinGW-w64 compilers, posix thread
# flavour (std::thread, std::mutex). The two toolchain files set
# MINGW_TRIPLET and include this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
# The static GDAL, PROJ and sqlite of windows/build-geo-deps, for dorvelune-geo.exe.
if(DORVELUNE_GEO_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${DORVELUNE_GEO_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# printf, scanf and their kin from MinGW's C99 implementation rather than the
# system's msvcrt, so that "%lld" and "%lf" print exactly as they do on Linux.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 ${MINGW_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 ${MINGW_ARCH_FLAGS}")

# One self-contained .exe: the C++ runtime and the thread library are linked
# in, so the program runs on a machine (or under Wine) without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The tests run under Wine when it is there: ctest starts each test program
# through it.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(DORVELUNE_WINE NAMES wine)
  if(DORVELUNE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DORVELUNE_WINE})
  endif()
endif()
