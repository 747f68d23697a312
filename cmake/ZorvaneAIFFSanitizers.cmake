# SPDX-License-Identifier: MIT
# ZAIFF_SANITIZE builds every target of the project (library, tools, tests,
# fuzzers) with the sanitizers named: "address,undefined" or "thread". Any
# sanitizer report ends the process with a failure, so a report fails its
# test instead of scrolling past. Nothing of ours is suppressed.
#
# ZAIFF_BUILD_FUZZERS adds libFuzzer's coverage instrumentation to the same
# targets; it needs clang.
set(ZAIFF_SANITIZE "" CACHE STRING
  "Sanitizers for every target: address,undefined | address | undefined | thread (empty: none)")
set_property(CACHE ZAIFF_SANITIZE PROPERTY STRINGS "" "address,undefined" "address" "undefined" "thread")

set(zaiff_sanitize_flags "")
if(ZAIFF_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "ZAIFF_SANITIZE needs GCC or clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(ZAIFF_SANITIZE STREQUAL "thread")
    set(zaiff_sanitize_flags -fsanitize=thread)
  elseif(ZAIFF_SANITIZE MATCHES "^(address|undefined|address,undefined|undefined,address)$")
    # Undefined behaviour must stop the test, not just print a line.
    set(zaiff_sanitize_flags -fsanitize=${ZAIFF_SANITIZE} -fno-sanitize-recover=all)
  else()
    message(FATAL_ERROR "ZAIFF_SANITIZE: unknown value '${ZAIFF_SANITIZE}' "
      "(use address,undefined or thread)")
  endif()
  list(APPEND zaiff_sanitize_flags -fno-omit-frame-pointer)
endif()

if(ZAIFF_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZAIFF_BUILD_FUZZERS needs clang (libFuzzer): "
      "configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  if(ZAIFF_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "ZAIFF_BUILD_FUZZERS goes with ZAIFF_SANITIZE=address,undefined, not thread")
  endif()
  # Coverage for everything; only the fuzz targets link libFuzzer's main.
  list(APPEND zaiff_sanitize_flags -fsanitize=fuzzer-no-link)
endif()

if(zaiff_sanitize_flags)
  add_compile_options(${zaiff_sanitize_flags})
  add_link_options(${zaiff_sanitize_flags})
  message(STATUS "ZorvaneAIFF: building with ${zaiff_sanitize_flags}")
endif()
