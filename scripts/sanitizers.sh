#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds and runs the test suite under the sanitizers: the whole suite with
# AddressSanitizer and UndefinedBehaviorSanitizer (preset "asan"), and the
# tests labelled "concurrency" or "alsa" (recorder, threads, load, ALSA) with
# ThreadSanitizer (preset "tsan"). Any report fails the run.
#   sh scripts/sanitizers.sh            both
#   sh scripts/sanitizers.sh asan       one of them
# Extra arguments after the preset name go to ctest (for example -R Recorder).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --tests

presets="asan tsan"
if [ $# -gt 0 ]; then
  presets=$1
  shift
fi
jobs=$(nproc)
for preset in $presets; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs" "$@"
done
