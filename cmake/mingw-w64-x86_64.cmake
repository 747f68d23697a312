# SPDX-License-Identifier: MIT
# Cross-builds ZorvaneAIFF.dll for 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The POSIX-threads flavour of the compiler is used because GCC 12's win32
# flavour has no std::mutex. Everything of the compiler's own runtime
# (libgcc, libstdc++, winpthread) is linked in statically, so the DLL imports
# nothing but system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZAIFF_MINGW_TRIPLET x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
