# SPDX-License-Identifier: MIT
# The library as the tests and the fuzzers link it: the code built with the
# fault-injection seams (src/CMakeLists.txt), over the scripted capture
# device of scripted_capture.cpp instead of a real one, with its internal
# functions and this folder's doubles reachable. Included from the top
# level, so that both tests/ and fuzz/ see it.
find_package(Threads REQUIRED)
zaiff_static_library(zorvaneaiff_testing ${ZAIFF_TESTING_OBJECTS}
  ${CMAKE_CURRENT_LIST_DIR}/scripted_capture.cpp)
target_include_directories(zorvaneaiff_testing PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(zorvaneaiff_testing PUBLIC ZAIFF_TEST_SEAMS)
