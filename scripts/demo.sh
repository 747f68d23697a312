#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the library and the CLI, makes a two-second
# 440 Hz tone as an 8-bit mono WAV file, converts it and shows the result.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null
mkdir -p demo
sox -n -r 11025 -c 1 -b 8 -e unsigned-integer demo/tone.wav synth 2 sine 440 vol 0.5
./build/tools/zorvane-aiff convert demo/tone.wav demo/tone.aiff
./build/tools/zorvane-aiff info demo/tone.aiff
