# SPDX-License-Identifier: MIT
# What a user of the installed tree reads and types with: the license, the
# manual pages and the shell completions. The completion folders are where
# each shell looks under the prefix; a distribution may point zsh's elsewhere
# (Debian: share/zsh/vendor-completions).
set(ZAIFF_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions" CACHE STRING
  "Where the zsh completion is installed, under the prefix")

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/man/zorvaneaiff.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endif()

if(ZAIFF_BUILD_TOOLS)
  install(FILES ${PROJECT_SOURCE_DIR}/man/zorvane-aiff.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${ZAIFF_COMPLETIONS_DIR}/zorvane-aiff.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zorvane-aiff)
  install(FILES ${ZAIFF_COMPLETIONS_DIR}/_zorvane-aiff
    DESTINATION ${ZAIFF_ZSH_COMPLETION_DIR})
  install(FILES ${ZAIFF_COMPLETIONS_DIR}/zorvane-aiff.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()
