# SPDX-License-Identifier: MIT
# Checks the shared library against the export list: the dynamic symbols it
# defines are exactly the names in the list, and its SONAME carries the major
# version. Run with -DLIBRARY=, -DEXPORTS=, -DNM=, -DREADELF=, -DSONAME=.
foreach(var LIBRARY EXPORTS NM READELF SONAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not given")
  endif()
endforeach()

file(STRINGS "${EXPORTS}" lines REGEX "^[A-Za-z_]")
set(expected "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${line}")
  list(APPEND expected "${name}")
endforeach()
list(SORT expected)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(defined "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT defined)

if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} defines [${defined}], the export list has [${expected}]")
endif()

execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
  message(FATAL_ERROR "${LIBRARY} has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "SONAME is ${CMAKE_MATCH_1}, expected ${SONAME}")
endif()
message(STATUS "exports: ${defined}; SONAME ${SONAME}")
