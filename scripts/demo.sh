#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the library and the CLI, makes a two-second
# 440 Hz tone as an 8-bit mono WAV file, converts it and shows the result.
# Each step says what it does; the build's output goes to demo/build.log,
# shown only when the build fails.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
mkdir -p demo
log=demo/build.log
echo "demo: building the library and zorvane-aiff into build/ (output in $log)"
if ! { cmake --preset default && cmake --build --preset default -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "demo: the build failed; its whole output is in $log" >&2
  exit 1
fi
echo "demo: making demo/tone.wav, two seconds of 440 Hz, 11,025 Hz 8-bit mono"
sox -n -r 11025 -c 1 -b 8 -e unsigned-integer demo/tone.wav synth 2 sine 440 vol 0.5
echo "demo: converting it: build/tools/zorvane-aiff convert demo/tone.wav demo/tone.aiff"
./build/tools/zorvane-aiff convert demo/tone.wav demo/tone.aiff
echo "demo: its header, field by field: build/tools/zorvane-aiff info demo/tone.aiff"
./build/tools/zorvane-aiff info demo/tone.aiff
cat <<TEXT

The command is $PWD/build/tools/zorvane-aiff. Next, in $PWD try:
  play demo/tone.aiff                                   # hear it (sox)
  build/tools/zorvane-aiff record -d 5 demo/take.aiff   # record 5 s
  build/tools/zorvane-aiff --help                       # the other commands
TEXT
