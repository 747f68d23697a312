#!/bin/sh
# SPDX-License-Identifier: MIT
# Speed and memory of ZorvaneAIFF, in one command: builds in Release in its
# own build folder (build-bench), installs into build-bench/stage, runs the inner benchmarks, then converts
# 12 KiB, 1, 16 and 256 MiB WAV files with zorvane-aiff, dd, the floor
# program (with and without the room set aside) and the peer converters, and
# a folder of 5,000 short WAV files with zorvane-aiff, the batch floor
# program, cp -r and loops of the peers, on tmpfs and on ext4; measures peak
# memory, records 60 s beside arecord and times the start of a recording
# beside arecord's (bench/record_start.py), and transcodes 120 s of 48 kHz stereo
# beside sox and ffmpeg (bench/transcode.py); and measures the sound of the
# 8 bits against a float64 reference (bench/quality.py).
# Prints tables and GOAL lines; exits 1 when a goal fails.
#
#   bench/run.sh [--no-record] [--no-ext4] [--rounds N] [--sizes 12k,1,16,256]
#                [--batch-files N] [--dir DIR] [--runs N] [--gap MINUTES]
#                [--transcode-only]
#
# --no-record skips the recorder's minute and its start; --transcode-only runs
# the transcode tables alone. --runs 3 makes every measurement
# three times, --gap minutes apart, and ends with each ratio's spread. Files
# go to a new folder in /dev/shm (or DIR) and are removed at the end. The
# ext4 tables need root: they run on an ext4 image in /dev/shm, loop-mounted
# for the run, so its page cache is measured and no disk.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

record_seconds=60
ext4=yes
only=""
passthrough=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-record) record_seconds=0 ;;
    --no-ext4) ext4=no ;;
    --transcode-only) only=transcode ext4=no ;;
    --rounds | --sizes | --dir | --batch-files | --runs | --gap) passthrough="$passthrough $1 $2"; shift ;;
    *)
      echo "usage: $0 [--no-record] [--no-ext4] [--rounds N] [--sizes LIST] [--batch-files N] [--dir DIR] [--runs N] [--gap MINUTES] [--transcode-only]" >&2
      exit 2
      ;;
  esac
  shift
done

for tool in dd cp sync sox espeak-ng sndfile-convert ffmpeg arecord pulseaudio pactl pacat parec python3 strace /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "run.sh: $tool is missing; run scripts/install-deps.sh --bench" >&2
    exit 2
  }
done

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZAIFF_BUILD_BENCH=ON \
  -DZAIFF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
# The converter measured is an installed one, as users run it: the build
# tree's binary finds its library through a build path and starts slower.
stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null

ext4_dir=""
cleanup() {
  if [ -n "$ext4_dir" ]; then
    umount "$ext4_dir/mnt" 2>/dev/null || true
    rm -rf "$ext4_dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ext4_args=""
if [ "$ext4" = yes ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.ext4 >/dev/null 2>&1; then
    echo "run.sh: the ext4 tables need root and mkfs.ext4; skipping them" >&2
  else
    ext4_dir=$(mktemp -d /dev/shm/zaiff-ext4-XXXXXX)
    # Sparse: only what the run writes takes memory; room for a 1 GiB source
    # beside its output.
    dd if=/dev/zero of="$ext4_dir/image" bs=1M count=0 seek=4096 status=none
    mkfs.ext4 -q "$ext4_dir/image"
    mkdir "$ext4_dir/mnt"
    mount -o loop "$ext4_dir/image" "$ext4_dir/mnt"
    ext4_args="--ext4-dir $ext4_dir/mnt"
  fi
fi

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
echo
if [ -z "$only" ]; then
  echo "Inner pieces (Google Benchmark)"
  TMPDIR=${TMPDIR:-/dev/shm} "$build/bench/zaiff_bench_inner" --benchmark_min_time=0.2 2>&1 |
    grep -v 'WARNING.*DEBUG'
  echo
fi

# The whole-program tables: ours beside dd and cp -r, the floor programs and
# the peers.
whole_programs() {
  # shellcheck disable=SC2086
  python3 "$root/bench/measure.py" --cli "$stage/bin/zorvane-aiff" \
    --empty "$build/bench/zaiff_bench_empty" \
    --floor-convert "$build/bench/zaiff_floor_convert" \
    --floor-batch "$build/bench/zaiff_floor_batch" \
    --record-seconds "$record_seconds" $ext4_args $passthrough
}

# Transcoding, tables of their own: WAV, FLAC, MP3 and M4A against the
# transcode floor, sox and ffmpeg, a batch of MP3s against sox on six
# processes, and the peak memory for 60 s and 20 min of audio.
transcode() {
  echo
  python3 "$root/bench/transcode.py" --cli "$stage/bin/zorvane-aiff" \
    --floor "$build/bench/zaiff_floor_transcode"
}

# How late a recording starts, beside arecord: about three minutes.
record_start() {
  [ "$record_seconds" -ne 0 ] || return 0
  echo
  python3 "$root/bench/record_start.py" --cli "$stage/bin/zorvane-aiff"
}

# The sound of the reduction to 8 bits: numbers, not times, so one run.
quality() {
  echo
  python3 "$root/bench/quality.py" --cli "$stage/bin/zorvane-aiff"
}

# Each table runs whatever the others' goals came to; a failed goal in any
# fails the run.
status=0
if [ "$only" = transcode ]; then
  transcode || status=$?
  exit $status
fi
whole_programs || status=$?
transcode || status=$?
record_start || status=$?
quality || status=$?
exit $status
