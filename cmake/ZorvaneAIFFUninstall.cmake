# SPDX-License-Identifier: MIT
# `cmake --build build --target uninstall` removes what the last
# `cmake --install build` put in place, as its install_manifest.txt lists it.
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
      -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
    COMMENT "Removing the files of the last install"
    VERBATIM)
endif()
