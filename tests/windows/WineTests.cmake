# SPDX-License-Identifier: MIT
# Included by the Linux build: when the mingw-w64 cross compilers and Wine
# are there, CTest's "wine_dll" and "wine_dll_i686" tests cross-build
# ZorvaneAIFF.dll for 64-bit and 32-bit Windows (into BUILD/windows and
# BUILD/windows-i686) and run tests/windows/run-wine-tests.sh against this
# build: the 64-bit DLL in a 64-bit prefix, the 32-bit one in a 32-bit
# prefix (WINEARCH=win32) through Wine's 32-bit loader.
find_program(ZAIFF_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(ZAIFF_MINGW32_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
find_program(ZAIFF_WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
# Debian's 32-bit loader, from the wine32 package (i386 architecture).
find_program(ZAIFF_WINE32_PROGRAM NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ZAIFF_PULSEAUDIO NAMES pulseaudio)
find_program(ZAIFF_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

# zaiff_add_wine_test(NAME TOOLCHAIN BUILD_DIR WINE_ARCH)
function(zaiff_add_wine_test name toolchain build_dir wine_arch)
  add_test(NAME ${name} COMMAND sh -c
    "\"$0\" -S \"$1\" -B \"$2\" -DCMAKE_TOOLCHAIN_FILE=\"$1/cmake/$4\" -DZAIFF_BUILD_WINDOWS_TESTS=ON >\"$2.configure.log\" 2>&1 &&
     \"$0\" --build \"$2\" -j4 >\"$2.build.log\" 2>&1 &&
     \"$1/tests/windows/run-wine-tests.sh\" \"$3\" \"$2\" \"$5\""
    "${CMAKE_COMMAND}" "${PROJECT_SOURCE_DIR}" "${build_dir}" "${CMAKE_BINARY_DIR}"
    "${toolchain}" "${wine_arch}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS wine)
endfunction()

if(ZAIFF_MINGW_CXX AND ZAIFF_WINE_PROGRAM AND ZAIFF_PULSEAUDIO)
  zaiff_add_wine_test(wine_dll mingw-w64-x86_64.cmake "${CMAKE_BINARY_DIR}/windows" win64)
else()
  message(STATUS "Wine tests of the DLL: off (needs mingw-w64, wine and pulseaudio)")
endif()

if(ZAIFF_MINGW32_CXX AND ZAIFF_WINE32_PROGRAM AND ZAIFF_PULSEAUDIO)
  zaiff_add_wine_test(wine_dll_i686 mingw-w64-i686.cmake "${CMAKE_BINARY_DIR}/windows-i686" win32)
elseif(ZAIFF_MINGW32_CXX AND ZAIFF_SYSTEM_PYTHON)
  # Without 32-bit Wine the 32-bit DLL can still be built and its PE file
  # checked (processor, exports, ordinals, resources), only not run.
  message(STATUS "Wine tests of the 32-bit DLL: off (needs wine32:i386); its PE file is checked")
  set(win32_build "${CMAKE_BINARY_DIR}/windows-i686")
  add_test(NAME pe_dll_i686 COMMAND sh -c
    "\"$0\" -S \"$1\" -B \"$2\" -DCMAKE_TOOLCHAIN_FILE=\"$1/cmake/mingw-w64-i686.cmake\" -DZAIFF_BUILD_WINDOWS_TESTS=OFF >\"$2.configure.log\" 2>&1 &&
     \"$0\" --build \"$2\" -j4 >\"$2.build.log\" 2>&1 &&
     \"$3\" \"$1/tests/windows/check_pe.py\" \"$2/src/ZorvaneAIFF.dll\" i386"
    "${CMAKE_COMMAND}" "${PROJECT_SOURCE_DIR}" "${win32_build}" "${ZAIFF_SYSTEM_PYTHON}")
  set_tests_properties(pe_dll_i686 PROPERTIES TIMEOUT 600 LABELS wine)
endif()
