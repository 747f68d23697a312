#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what the tests need, builds everything with the tests into
# build-test/ and runs the whole suite. The tests are switched on explicitly
# and the folder is this script's own, so a build/ configured without them
# (the demo's) cannot turn this into a run of nothing; ctest fails if it
# finds no test. After ctest's summary come the skipped tests, each with the
# reason it gave.
#   sh scripts/test.sh [--no-windows] [CTEST ARGUMENTS...]
# --no-windows leaves out the Windows DLL's tests under Wine (ctest's label
# "wine") and does not install mingw-w64, Wine or the i386 architecture.
# The other arguments go to ctest (for example -R Recorder, or -j1).
set -eu
cd "$(dirname "$0")/.."
windows=--windows
if [ "${1:-}" = --no-windows ]; then
  windows=""
  shift
  set -- -LE wine "$@"
fi
sh scripts/install-deps.sh --tests $windows
cmake --preset test
cmake --build --preset test -j"$(nproc)"
junit=build-test/Testing/last-run.xml
rm -f "$junit"
status=0
ctest --preset test --output-junit "$PWD/$junit" -j"$(nproc)" "$@" || status=$?
[ ! -f "$junit" ] || python3 scripts/skipped_tests.py "$junit"
exit $status
