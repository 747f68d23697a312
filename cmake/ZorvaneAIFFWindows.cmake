# SPDX-License-Identifier: MIT
# What only the Windows DLL has: its resources (version information, the
# string table and a type library compiled by widl) and the link options that
# keep its export directory to the list in src/frame/exports.list.

# zaiff_windows_dll(TARGET DEF_FILE): turns a shared library target into
# ZorvaneAIFF.dll-style output with the resources and exports of the DLL.
function(zaiff_windows_dll target def_file)
  set(src "${PROJECT_SOURCE_DIR}/src/frame")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/resources")
  set(ZAIFF_TYPELIB "${out}/zorvaneaiff.tlb")
  if(NOT TARGET zaiff_typelib)
    if(NOT ZAIFF_WIDL)
      find_program(ZAIFF_WIDL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-widl widl REQUIRED)
    endif()
    add_custom_command(OUTPUT "${ZAIFF_TYPELIB}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
      COMMAND "${ZAIFF_WIDL}" -t -o "${ZAIFF_TYPELIB}" "${src}/typelib.idl"
      DEPENDS "${src}/typelib.idl"
      COMMENT "Compiling the type library"
      VERBATIM)
    add_custom_target(zaiff_typelib DEPENDS "${ZAIFF_TYPELIB}")
    string(REPLACE "." ";" ZAIFF_DLL_VERSION_PARTS "${ZAIFF_DLL_VERSION}")
    list(JOIN ZAIFF_DLL_VERSION_PARTS "," ZAIFF_DLL_VERSION_COMMAS)
    list(JOIN ZAIFF_DLL_VERSION_PARTS ", " ZAIFF_DLL_VERSION_TEXT)
    configure_file("${src}/zorvaneaiff.rc.in" "${out}/zorvaneaiff.rc" @ONLY)
    set_source_files_properties("${out}/zorvaneaiff.rc" PROPERTIES OBJECT_DEPENDS "${ZAIFF_TYPELIB}")
  endif()
  target_sources(${target} PRIVATE "${out}/zorvaneaiff.rc" "${def_file}")
  add_dependencies(${target} zaiff_typelib)
  # The .def file names the exports; nothing is exported automatically, and
  # the compiler's runtime is linked in so the DLL needs only system DLLs.
  target_link_options(${target} PRIVATE -static "LINKER:--exclude-all-symbols"
    "LINKER:--no-undefined")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${def_file}")
endfunction()
