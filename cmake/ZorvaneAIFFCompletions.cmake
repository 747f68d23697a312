# SPDX-License-Identifier: MIT
# The extensions of the files convert reads, which the completions offer for
# convert and info: one for each of libsndfile's major formats (the
# sound_extensions test asks libsndfile for them), and their other usual
# names. The completions are made from completions/*.in with this list.
set(ZAIFF_SOUND_EXTENSIONS
  wav wave bwf rf64 w64 aif aiff aifc flac oga ogg opus mp3 caf au snd voc nist sph sf ircam
  paf fap svx 8svx iff xi htk sds avr sd2 wve mpc mat mat4 mat5 pvf m1a mp2)
list(JOIN ZAIFF_SOUND_EXTENSIONS " " ZAIFF_SOUND_EXTENSIONS_SPACED)
list(JOIN ZAIFF_SOUND_EXTENSIONS "|" ZAIFF_SOUND_EXTENSIONS_ALTERNATION)
list(TRANSFORM ZAIFF_SOUND_EXTENSIONS PREPEND "." OUTPUT_VARIABLE zaiff_suffixes)
list(JOIN zaiff_suffixes " " ZAIFF_SOUND_SUFFIXES)
set(ZAIFF_COMPLETIONS_DIR ${PROJECT_BINARY_DIR}/completions)
foreach(completion IN ITEMS zorvane-aiff.bash _zorvane-aiff zorvane-aiff.fish)
  configure_file(${PROJECT_SOURCE_DIR}/completions/${completion}.in
    ${ZAIFF_COMPLETIONS_DIR}/${completion} @ONLY)
endforeach()
