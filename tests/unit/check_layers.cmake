# SPDX-License-Identifier: MIT
# Checks the #include lines of src/ and tools/ against the layers drawn in
# docs/design.md: each folder includes only its own headers, the public
# header and the folders below it that the drawing connects it to (inside
# tools/ too: its shared parts below the commands, and no command including
# another); the
# system headers of one platform appear only in that platform's files; and
# the facts (src/aiff, the format's; src/text, the file names' text;
# src/filefacts, the files' names and locks) include no I/O header.
#   cmake -DROOT=<source tree> [-DREQUIRE_ALL=OFF] -P check_layers.cmake
# Every layer must have files to check unless REQUIRE_ALL is OFF, so a tree
# given wrongly fails instead of passing on nothing.
cmake_minimum_required(VERSION 3.16)
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check_layers: ROOT not given")
endif()
if(NOT DEFINED REQUIRE_ALL)
  set(REQUIRE_ALL ON)
endif()

# The folder a file is in names its layer; each layer lists the layers it may
# include, besides itself and the public header. A new folder or a new arrow
# goes here and into the drawing together.
#
# The tool's folders are layers of their own, named tools/FOLDER, and
# tools/main.cpp is the top one. A tool's file names a header of another of
# its folders as "FOLDER/name.h" and one of its own folder by its name; a
# name of src/ is written the same way, so which is meant is told by the
# file that exists (the tool's first, as the compiler's search finds it).
set(tool_folders common sources convert info record repair transcode)
set(folder_frame frame)
set(folder_convert convert)
set(folder_recorder recorder)
set(folder_aiff aiff)
set(folder_capture capture)
set(folder_io io)
set(folder_text text)
set(folder_filefacts filefacts)

set(tool_facts aiff text filefacts)
set(tool_command_parts tools/common tools/sources tools/transcode ${tool_facts})
set(allowed_tools/main tools/common)
set(allowed_tools/common ${tool_facts})
set(allowed_tools/sources tools/common tools/transcode ${tool_facts})
set(allowed_tools/convert ${tool_command_parts} convert)
set(allowed_tools/info ${tool_command_parts})
# record starts the recorder with its device and lists the capture devices.
set(allowed_tools/record ${tool_command_parts} recorder capture)
set(allowed_tools/repair ${tool_command_parts})
# The decoding module and its loader: beside the tool, seeing none of it.
set(allowed_tools/transcode aiff)
set(allowed_frame recorder)
set(allowed_convert aiff io filefacts)
set(allowed_recorder aiff capture io)
set(allowed_aiff "")
set(allowed_capture "")
set(allowed_io text filefacts)
set(allowed_text "")
set(allowed_filefacts "")
set(layers tools/main)
foreach(folder IN LISTS tool_folders)
  list(APPEND layers tools/${folder})
endforeach()
list(APPEND layers frame convert recorder aiff capture io text filefacts)

# System headers that exist on one platform only, and the files that may
# include them. tools/ is a Linux program and is left out of this rule.
set(windows_headers "^(windows|mmsystem|mmreg|oleauto)\\.h$")
set(windows_files "(_win|_winmm|dll_main)\\.[a-z]+$")
set(posix_headers "^(unistd|fcntl|iconv|dlfcn|pthread|poll)\\.h$|^sys/")
set(posix_files "(_posix|_alsa|elf_entry)\\.[a-z]+$")
set(alsa_headers "^alsa/")
set(alsa_files "_alsa\\.[a-z]+$")
set(io_headers "^(cstdio|stdio\\.h|fstream|iostream|istream|ostream|sstream|filesystem)$")
set(facts_aiff "the format facts")
set(facts_text "the text facts")
set(facts_filefacts "the files' facts")

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/src/*.h" "${ROOT}/src/*.cpp"
  "${ROOT}/tools/*.h" "${ROOT}/tools/*.cpp")
list(SORT files)

set(problems "")
set(seen "")
foreach(file IN LISTS files)
  set(layer "")
  get_filename_component(dir "${file}" DIRECTORY)
  if(file STREQUAL "tools/main.cpp")
    set(layer tools/main)
  elseif(file MATCHES "^tools/([^/]+)/" AND CMAKE_MATCH_1 IN_LIST tool_folders)
    set(layer tools/${CMAKE_MATCH_1})
  elseif(file MATCHES "^src/([^/]+)/")
    set(layer "${folder_${CMAKE_MATCH_1}}")
  endif()
  if(layer STREQUAL "")
    list(APPEND problems "${file}: in no layer")
    continue()
  endif()
  list(APPEND seen ${layer})

  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(name "${CMAKE_MATCH_1}")
      set(target "")
      if(name STREQUAL "zorvaneaiff.h")
        continue()
      elseif(layer MATCHES "^tools/" AND name MATCHES "^([^/]+)/" AND
             CMAKE_MATCH_1 IN_LIST tool_folders AND EXISTS "${ROOT}/tools/${name}")
        set(target tools/${CMAKE_MATCH_1})
      elseif(name MATCHES "^([^/]+)/")
        set(target "${folder_${CMAKE_MATCH_1}}")
      elseif(layer MATCHES "^tools/" AND EXISTS "${ROOT}/${dir}/${name}")
        set(target ${layer})  # a header beside the file
      endif()
      if(target STREQUAL "")
        list(APPEND problems "${file}: includes \"${name}\", which is in no layer")
        continue()
      endif()
      if(NOT target STREQUAL layer AND NOT target IN_LIST allowed_${layer})
        list(APPEND problems "${file}: ${layer} includes \"${name}\" of ${target}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(name "${CMAKE_MATCH_1}")
      if(layer MATCHES "^tools/")
        continue()
      endif()
      foreach(platform windows posix alsa)
        if(name MATCHES "${${platform}_headers}" AND NOT file MATCHES "${${platform}_files}")
          list(APPEND problems "${file}: includes <${name}>, which only ${platform} files may")
        endif()
      endforeach()
      if(DEFINED facts_${layer} AND name MATCHES "${io_headers}")
        list(APPEND problems "${file}: ${facts_${layer}} include <${name}>, an I/O header")
      endif()
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(count EQUAL 0)
  list(APPEND problems "no source files under ${ROOT}")
endif()
if(REQUIRE_ALL)
  foreach(layer IN LISTS layers)
    if(NOT layer IN_LIST seen)
      list(APPEND problems "layer ${layer}: no files")
    endif()
  endforeach()
endif()

if(problems)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layers: ${count} files, every include goes down")
