#!/bin/sh
# Speed and memory of ZorvaneAIFF, in one command: builds in Release in its
# own build folder (build-bench), runs the inner benchmarks, then converts
# 1, 16 and 256 MiB WAV files with zorvane-aiff, dd (the floor) and the peer
# converters, measures peak memory, and records 60 s beside arecord.
# Prints tables and GOAL lines; exits 1 when a goal fails.
#
#   bench/run.sh [--no-record] [--rounds N] [--sizes 1,16,256] [--dir DIR]
#
# --no-record skips the recorder's minute. Files go to a new folder in
# /dev/shm (or DIR) and are removed at the end.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

record_seconds=60
passthrough=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-record) record_seconds=0 ;;
    --rounds | --sizes | --dir) passthrough="$passthrough $1 $2"; shift ;;
    *) echo "usage: $0 [--no-record] [--rounds N] [--sizes LIST] [--dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

for tool in dd sox sndfile-convert ffmpeg arecord pulseaudio pactl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "run.sh: $tool is missing; run scripts/install-deps.sh --bench" >&2
    exit 2
  }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAIFF_BUILD_BENCH=ON \
  -DZAIFF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
echo
echo "Inner pieces (Google Benchmark)"
TMPDIR=${TMPDIR:-/dev/shm} "$build/bench/zaiff_bench_inner" --benchmark_min_time=0.2 2>&1 |
  grep -v 'WARNING.*DEBUG'
echo
# shellcheck disable=SC2086
exec python3 "$root/bench/measure.py" --cli "$build/tools/zorvane-aiff" \
  --empty "$build/bench/zaiff_bench_empty" --record-seconds "$record_seconds" $passthrough
