# Included by the Linux build: when the mingw-w64 cross compiler and Wine are
# there, CTest's "wine_dll" test cross-builds ZorvaneAIFF.dll into
# BUILD/windows and runs tests/windows/run-wine-tests.sh against this build.
find_program(ZAIFF_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(ZAIFF_WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
find_program(ZAIFF_PULSEAUDIO NAMES pulseaudio)
if(ZAIFF_MINGW_CXX AND ZAIFF_WINE_PROGRAM AND ZAIFF_PULSEAUDIO)
  set(win_build "${CMAKE_BINARY_DIR}/windows")
  add_test(NAME wine_dll COMMAND sh -c
    "\"$0\" -S \"$1\" -B \"$2\" -DCMAKE_TOOLCHAIN_FILE=\"$1/cmake/mingw-w64-x86_64.cmake\" >\"$2.configure.log\" 2>&1 &&
     \"$0\" --build \"$2\" -j4 >\"$2.build.log\" 2>&1 &&
     \"$1/tests/windows/run-wine-tests.sh\" \"$3\" \"$2\""
    "${CMAKE_COMMAND}" "${PROJECT_SOURCE_DIR}" "${win_build}" "${CMAKE_BINARY_DIR}")
  set_tests_properties(wine_dll PROPERTIES TIMEOUT 900 LABELS wine)
else()
  message(STATUS "Wine tests of the DLL: off (needs mingw-w64, wine and pulseaudio)")
endif()

# The 32-bit DLL: 32-bit Wine is not part of the test machine, so it is
# cross-built and its PE file checked (exports, ordinals, resources), not run.
find_program(ZAIFF_MINGW32_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
find_program(ZAIFF_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(ZAIFF_MINGW32_CXX AND ZAIFF_SYSTEM_PYTHON)
  set(win32_build "${CMAKE_BINARY_DIR}/windows-i686")
  add_test(NAME pe_dll_i686 COMMAND sh -c
    "\"$0\" -S \"$1\" -B \"$2\" -DCMAKE_TOOLCHAIN_FILE=\"$1/cmake/mingw-w64-i686.cmake\" -DZAIFF_BUILD_WINDOWS_TESTS=OFF >\"$2.configure.log\" 2>&1 &&
     \"$0\" --build \"$2\" -j4 >\"$2.build.log\" 2>&1 &&
     \"$3\" \"$1/tests/windows/check_pe.py\" \"$2/src/ZorvaneAIFF.dll\""
    "${CMAKE_COMMAND}" "${PROJECT_SOURCE_DIR}" "${win32_build}" "${ZAIFF_SYSTEM_PYTHON}")
  set_tests_properties(pe_dll_i686 PROPERTIES TIMEOUT 600 LABELS wine)
endif()
