# SPDX-License-Identifier: MIT
# Reads src/frame/exports.list and writes, from that one list, the GNU
# linker version script (Linux) and the module-definition file (Windows), so
# the two cannot list different exports.
function(zaiff_generate_export_files list_file out_map out_def)
  file(STRINGS "${list_file}" lines REGEX "^[A-Za-z_]")
  set(map "{\n  global:\n")
  set(def "LIBRARY \"ZORVANEAIFF.dll\"\nEXPORTS\n")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)" matched "${line}")
    if(NOT matched)
      message(FATAL_ERROR "${list_file}: cannot read '${line}'")
    endif()
    string(APPEND map "    ${CMAKE_MATCH_1};\n")
    string(APPEND def "  ${CMAKE_MATCH_1} @${CMAKE_MATCH_2}\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  file(WRITE "${out_map}" "${map}")
  file(WRITE "${out_def}" "${def}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
endfunction()
