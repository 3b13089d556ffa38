# Cross-compiles for 64-bit Windows with Debian 12's mingw-w64 (package
# g++-mingw-w64-x86-64-posix) and runs the resulting programs under Wine.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DORVANTA_WINDOWS_DEPS=/path/to/prefix
#
# ORVANTA_WINDOWS_DEPS (a cache variable, or the environment variable of the
# same name) is the prefix the Windows builds of the libraries were installed
# into (scripts/windows.sh makes it): pkg-config, find_package and find_library
# look there and in the compiler's own sysroot, never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
# x86_64, not AMD64: libjpeg-turbo picks its SIMD code by this name.
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANTA_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix variants use winpthreads, which std::thread and GoogleTest need;
# the -win32 ones have no std::thread in GCC 12.
set(CMAKE_C_COMPILER ${ORVANTA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANTA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANTA_MINGW_TRIPLET}-windres)

# The prefix travels to try_compile projects through the environment, which
# they inherit, as the cache does not reach them.
if(ORVANTA_WINDOWS_DEPS)
  set(ENV{ORVANTA_WINDOWS_DEPS} "${ORVANTA_WINDOWS_DEPS}")
elseif(DEFINED ENV{ORVANTA_WINDOWS_DEPS})
  set(ORVANTA_WINDOWS_DEPS "$ENV{ORVANTA_WINDOWS_DEPS}")
endif()
if(ORVANTA_WINDOWS_DEPS)
  set(ORVANTA_WINDOWS_DEPS "${ORVANTA_WINDOWS_DEPS}" CACHE PATH
      "Prefix holding the Windows builds of the libraries")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANTA_MINGW_TRIPLET} ${ORVANTA_WINDOWS_DEPS})
# Build tools (nasm, pkg-config, wine) are the host's; libraries, headers
# and CMake packages only ever the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files. Their paths are absolute
# already, so no sysroot is put in front of them. --static: every library
# is a static archive, so each module's private dependencies (Libs.private,
# Requires.private) must be on the link line too.
if(ORVANTA_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR}
      "${ORVANTA_WINDOWS_DEPS}/lib/pkgconfig:${ORVANTA_WINDOWS_DEPS}/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${ORVANTA_MINGW_TRIPLET}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")

# Everything static, the compiler's runtime included (libgcc, libstdc++,
# winpthread): the .exe files run under Wine, or on a Windows machine,
# without any mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# ctest (and gtest_discover_tests) run the test programs through Wine.
# scripts/windows.sh sets WINEPREFIX and WINEDEBUG for it.
find_program(ORVANTA_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ORVANTA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANTA_WINE})
endif()
