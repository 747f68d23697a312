# SPDX-License-Identifier: MIT
# The extensions of the files convert reads, which the completions offer for
# convert and info: one for each of libsndfile's major formats (the
# sound_extensions test asks libsndfile for them) and their other usual
# names, the formats known only by their names (raw GSM 6.10, VOX), and the
# containers FFmpeg's libraries read for what libsndfile does not. The completions are made from completions/*.in with this list.
set(ZAIFF_SOUND_EXTENSIONS
  wav wave bwf rf64 w64 aif aiff aifc flac oga ogg opus mp3 caf au snd voc nist sph sf ircam
  paf fap svx 8svx iff xi htk sds avr sd2 wve mpc mat mat4 mat5 pvf m1a mp2
  gsm vox m4a mp4 3gp aac wma ac3 eac3 webm mkv mka avi mov amr)
list(JOIN ZAIFF_SOUND_EXTENSIONS " " ZAIFF_SOUND_EXTENSIONS_SPACED)
list(JOIN ZAIFF_SOUND_EXTENSIONS "|" ZAIFF_SOUND_EXTENSIONS_ALTERNATION)
list(TRANSFORM ZAIFF_SOUND_EXTENSIONS PREPEND "." OUTPUT_VARIABLE zaiff_suffixes)
list(JOIN zaiff_suffixes " " ZAIFF_SOUND_SUFFIXES)
set(ZAIFF_COMPLETIONS_DIR ${PROJECT_BINARY_DIR}/completions)
foreach(completion IN ITEMS zorvane-aiff.bash _zorvane-aiff zorvane-aiff.fish)
  configure_file(${PROJECT_SOURCE_DIR}/completions/${completion}.in
    ${ZAIFF_COMPLETIONS_DIR}/${completion} @ONLY)
endforeach()
