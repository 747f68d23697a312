# SPDX-License-Identifier: MIT
# Installs the library, its header, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS zorvaneaiff EXPORT ZorvaneAIFFTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZAIFF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZorvaneAIFF)
install(EXPORT ZorvaneAIFFTargets NAMESPACE ZorvaneAIFF:: DESTINATION ${ZAIFF_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZorvaneAIFFConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZorvaneAIFFConfig.cmake INSTALL_DESTINATION ${ZAIFF_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZorvaneAIFFConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZorvaneAIFFConfig.cmake
  ${PROJECT_BINARY_DIR}/ZorvaneAIFFConfigVersion.cmake DESTINATION ${ZAIFF_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so an installed
# tree still works after it is moved (or installed with --prefix). A
# distribution's package, whose prefix is fixed, names it instead, so that
# pkg-config recognises the system's folders and leaves them out of the flags.
option(ZAIFF_PKGCONFIG_RELOCATABLE "pkg-config file finds its prefix from where it lies" ON)
if(ZAIFF_PKGCONFIG_RELOCATABLE)
  file(RELATIVE_PATH ZAIFF_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ZAIFF_PC_TO_PREFIX "${ZAIFF_PC_TO_PREFIX}")
  set(ZAIFF_PC_PREFIX "\${pcfiledir}/${ZAIFF_PC_TO_PREFIX}")
else()
  set(ZAIFF_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zorvaneaiff.pc.in ${PROJECT_BINARY_DIR}/zorvaneaiff.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorvaneaiff.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
