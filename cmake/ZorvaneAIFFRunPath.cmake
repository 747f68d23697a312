# SPDX-License-Identifier: MIT
# Where the command finds the library, in the build tree and installed.
#
# The loader searches its system folders (/usr/lib/<multiarch>, /usr/lib...)
# by itself, through ld.so.cache. A command installed with its library in
# one of them gets no RUNPATH, so that starting it probes no folder at all.
# Any other prefix gets $ORIGIN/<bin to lib>: the installed tree can be
# moved, at the price of the loader trying that folder (and its hwcaps
# subfolders) for every library the command needs, the system's too, before
# it asks the cache.
#
# CMake's own build RPATH ends in an empty entry (room it keeps to rewrite
# the entry at install), which the loader reads as the current folder: a
# libc.so.6 planted there would be loaded by the build tree's command. So
# the command is linked with its build RUNPATH by hand, the library's
# folder alone, padded with slashes (which the loader drops) to leave room
# for the installed one, and the install rewrites it.

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(zaiff_loader_folders /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
    /lib /usr/lib)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(zaiff_loader_folders /lib64 /usr/lib64)
else()
  set(zaiff_loader_folders /lib /usr/lib)
endif()

# zaiff_install_command(TARGET LIBRARY_TARGET): installs TARGET, an
# executable, to CMAKE_INSTALL_BINDIR; in the build tree and installed it
# finds LIBRARY_TARGET (installed to CMAKE_INSTALL_LIBDIR) as said above.
function(zaiff_install_command target library)
  get_filename_component(libdir "${CMAKE_INSTALL_FULL_LIBDIR}" ABSOLUTE)
  if(CMAKE_SKIP_RPATH OR CMAKE_SKIP_INSTALL_RPATH OR libdir IN_LIST zaiff_loader_folders)
    set(installed "")
  else()
    file(RELATIVE_PATH to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${libdir}")
    set(installed "$ORIGIN/${to_lib}")
  endif()
  string(LENGTH "${installed}" room)
  string(REPEAT "/" ${room} padding)
  set(built "$<TARGET_FILE_DIR:${library}>/${padding}")
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  target_link_options(${target} PRIVATE "LINKER:-rpath,${built}")

  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(file "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
  endif()
  if(installed STREQUAL "")
    install(CODE "file(RPATH_REMOVE FILE \"${file}\")")
  else()
    string(REPLACE "$" "\\$" installed_text "${installed}")
    install(CODE "file(RPATH_CHANGE FILE \"${file}\" OLD_RPATH \"${built}\"
      NEW_RPATH \"${installed_text}\")")
  endif()
endfunction()
