# Cross compiling for 32-bit Windows with Debian's mingw-w64 i686 tools
# (package g++-mingw-w64-i686). The posix thread model is the one whose
# C++ library has std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(FLIC_MINGW_PREFIX i686-w64-mingw32)

find_program(FLIC_MINGW_CC NAMES ${FLIC_MINGW_PREFIX}-gcc-posix ${FLIC_MINGW_PREFIX}-gcc REQUIRED)
find_program(FLIC_MINGW_CXX NAMES ${FLIC_MINGW_PREFIX}-g++-posix ${FLIC_MINGW_PREFIX}-g++ REQUIRED)
set(CMAKE_C_COMPILER ${FLIC_MINGW_CC})
set(CMAKE_CXX_COMPILER ${FLIC_MINGW_CXX})
set(CMAKE_RC_COMPILER ${FLIC_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FLIC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtimes (libgcc, libstdc++, winpthread) go into every
# module, so a host needs nothing beside flicfilter.dll and ombrel.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# pkg-config must not hand out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${FLIC_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run under Wine.
find_program(FLIC_WINE NAMES wine)
if(FLIC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FLIC_WINE})
endif()
