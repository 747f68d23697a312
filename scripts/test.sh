#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what the tests need, builds everything with the tests into
# build-test/ and runs the whole suite. The tests are switched on explicitly
# and the folder is this script's own, so a build/ configured without them
# (the demo's) cannot turn this into a run of nothing; ctest fails if it
# finds no test.
# Extra arguments go to ctest (for example -R Recorder, or -j1).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --tests --windows
cmake --preset test
cmake --build --preset test -j"$(nproc)"
ctest --preset test -j"$(nproc)" "$@"
