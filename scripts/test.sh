#!/bin/sh
# Installs what the tests need, builds everything and runs the whole suite.
# Extra arguments go to ctest (for example -R Recorder, or -j1).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --tests --windows
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
