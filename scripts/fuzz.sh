#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses with clang (preset "fuzz": ASan + UBSan) and
# runs each for a bounded time, starting from the committed seed corpus in
# fuzz/corpus/. What the fuzzers find new is kept in build-fuzz/corpus/, and
# any crash input in build-fuzz/artifacts/; the script then fails.
#   sh scripts/fuzz.sh              60 seconds per harness (CI)
#   sh scripts/fuzz.sh 3600         an hour per harness
#   sh scripts/fuzz.sh 600 wave2aiff_fuzzer    one harness only
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --fuzz

seconds=${1:-60}
[ $# -gt 0 ] && shift
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

harnesses=${*:-$(cd build-fuzz/fuzz && ls -- *_fuzzer)}
mkdir -p build-fuzz/artifacts
status=0
for harness in $harnesses; do
  corpus=build-fuzz/corpus/$harness
  mkdir -p "$corpus"
  echo "== $harness for ${seconds}s"
  log=build-fuzz/$harness.log
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict=fuzz/chunks.dict -artifact_prefix=build-fuzz/artifacts/"$harness"- \
    "$corpus" fuzz/corpus >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
      "$log" || true
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  else
    status=1
    tail -n 60 "$log"
    echo "$harness FAILED; the input is in build-fuzz/artifacts/" >&2
  fi
done
exit $status
