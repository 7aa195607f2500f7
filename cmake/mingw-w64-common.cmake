# Shared part of the mingw-w64 toolchain files; VKT_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VKT_MINGW_TRIPLE})

# Debian installs the posix-thread compilers under a -posix suffix; the plain
# name may point at the win32 model, whose C++ library has no std::mutex.
find_program(CMAKE_CXX_COMPILER NAMES ${VKT_MINGW_TRIPLE}-g++-posix ${VKT_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${VKT_MINGW_TRIPLE}-gcc-posix ${VKT_MINGW_TRIPLE}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${VKT_MINGW_TRIPLE}-windres windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${VKT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross-built programs run under Wine when one is there (ctest, add_test).
# Debian keeps the 64-bit loader out of PATH; called directly it skips the
# wrapper's notes about a missing 32-bit Wine.
find_program(VKT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(VKT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VKT_WINE})
endif()

# Programs carry the compiler's runtime inside, as the DLL does, so that they
# run from their folder on any Windows (and under Wine) without MinGW's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
