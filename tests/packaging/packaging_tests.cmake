# SPDX-License-Identifier: MIT
# Tests of what the installed tree gives a user beside the library: the
# manual pages, the shell completions, the Python module and the uninstall
# target. Included from tests/CMakeLists.txt.
set(zaiff_packaging ${CMAKE_CURRENT_LIST_DIR})

# zaiff_tool_test(NAME TOOL COMMAND...): a test that needs TOOL; without it,
# the test fails saying what to install, rather than passing on nothing.
function(zaiff_tool_test name tool)
  find_program(ZAIFF_${tool}_PROGRAM ${tool})
  mark_as_advanced(ZAIFF_${tool}_PROGRAM)
  if(ZAIFF_${tool}_PROGRAM)
    add_test(NAME ${name} COMMAND ${ARGN})
  else()
    add_test(NAME ${name} COMMAND sh -c
      "echo '${tool} is not installed (scripts/install-deps.sh --tests installs it)'; exit 1")
  endif()
endfunction()

zaiff_tool_test(man_pages_lint mandoc sh ${zaiff_packaging}/man_lint_test.sh
  ${PROJECT_SOURCE_DIR}/man/zorvane-aiff.1 ${PROJECT_SOURCE_DIR}/man/zorvaneaiff.3)

zaiff_tool_test(completion_bash bash bash ${zaiff_packaging}/completion_bash_test.sh
  ${ZAIFF_COMPLETIONS_DIR}/zorvane-aiff.bash)
zaiff_tool_test(completion_fish fish sh ${zaiff_packaging}/completion_fish_zsh_test.sh fish
  ${ZAIFF_COMPLETIONS_DIR}/zorvane-aiff.fish)
zaiff_tool_test(completion_zsh zsh sh ${zaiff_packaging}/completion_fish_zsh_test.sh zsh
  ${ZAIFF_COMPLETIONS_DIR}/_zorvane-aiff)

# The completions offer every extension libsndfile reads, as convert does.
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ZAIFF_TEST_SNDFILE IMPORTED_TARGET sndfile)
endif()
if(ZAIFF_TEST_SNDFILE_FOUND)
  add_executable(sound_extensions ${zaiff_packaging}/sound_extensions.c)
  target_link_libraries(sound_extensions PRIVATE PkgConfig::ZAIFF_TEST_SNDFILE)
  add_test(NAME sound_extensions COMMAND sound_extensions ${ZAIFF_SOUND_EXTENSIONS})
else()
  add_test(NAME sound_extensions COMMAND sh -c
    "echo 'libsndfile1-dev is not installed (scripts/install-deps.sh installs it)'; exit 1")
endif()

# The tool's own --help is the judge of what the manual and completions cover.
if(TARGET zorvane-aiff)
  zaiff_tool_test(cli_docs_options mandoc bash ${zaiff_packaging}/cli_docs_test.sh
    $<TARGET_FILE:zorvane-aiff> ${PROJECT_SOURCE_DIR}/man/zorvane-aiff.1
    ${ZAIFF_COMPLETIONS_DIR})
  set_tests_properties(cli_docs_options PROPERTIES SKIP_RETURN_CODE 77)
endif()

# `cmake --install` writes install_manifest.txt into the build folder, which
# the uninstall target reads back: the tests that install (this one and
# tests/install's) take turns through the lock.
add_test(NAME uninstall_target
  COMMAND sh ${zaiff_packaging}/uninstall_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(uninstall_target PROPERTIES RESOURCE_LOCK install_manifest)

# The Python module loads the shipped shared library, which a sanitized build
# cannot lend to an interpreter built without the sanitizers.
if(NOT ZAIFF_SANITIZE AND NOT WIN32)
  # The first python3 that has pytest and venv: on Debian, python3-pytest
  # serves /usr/bin/python3, which another python3 may come before on PATH.
  if(NOT ZAIFF_PYTHON3)
    find_program(zaiff_path_python3 python3)
    foreach(candidate IN ITEMS ${zaiff_path_python3} /usr/bin/python3)
      execute_process(COMMAND ${candidate} -c "import pytest, venv, ensurepip"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(ZAIFF_PYTHON3 ${candidate} CACHE FILEPATH "python3 for the Python module's tests")
        break()
      endif()
    endforeach()
  endif()
  set(zaiff_python_env
    ZORVANEAIFF_LIBRARY=$<TARGET_FILE:zorvaneaiff> PYTHONPATH=${PROJECT_SOURCE_DIR}/python
    PYTHONDONTWRITEBYTECODE=1)
  if(ZAIFF_PYTHON3)
    add_test(NAME python_module COMMAND ${ZAIFF_PYTHON3} -m pytest -q -p no:cacheprovider
      ${PROJECT_SOURCE_DIR}/tests/python)
    add_test(NAME python_venv_install COMMAND sh ${zaiff_packaging}/python_venv_test.sh
      ${ZAIFF_PYTHON3} ${PROJECT_SOURCE_DIR}/python $<TARGET_FILE:zorvaneaiff>)
    # Its recordings run in real time against a sound server: alone.
    set_tests_properties(python_module PROPERTIES ENVIRONMENT "${zaiff_python_env}" RUN_SERIAL TRUE)
  else()
    foreach(name python_module python_venv_install)
      add_test(NAME ${name} COMMAND sh -c "echo 'no python3 with pytest and venv \
(scripts/install-deps.sh --tests installs python3-pytest and python3-venv)'; exit 1")
    endforeach()
  endif()
  set_tests_properties(python_module python_venv_install PROPERTIES LABELS python TIMEOUT 300)
endif()

add_test(NAME release_version_everywhere
  COMMAND sh ${zaiff_packaging}/release_version_test.sh ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR})

# What scripts/test.sh prints after ctest's summary: each skip and its reason.
zaiff_tool_test(test_script_lists_skip_reasons python3 sh ${zaiff_packaging}/skipped_tests_test.sh
  python3 ${PROJECT_SOURCE_DIR}/scripts/skipped_tests.py)

# What every script installs with: asks for root only when something is
# missing, says what and how much before installing, logs apt's output.
add_test(NAME install_deps_asks_says_and_logs
  COMMAND sh ${zaiff_packaging}/install_deps_test.sh ${PROJECT_SOURCE_DIR}/scripts/install-deps.sh)
