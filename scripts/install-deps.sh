#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building ZorvaneAIFF needs on Debian 12, and with --tests what
# its test suite needs too, with --windows what cross-building the DLL and
# testing it under Wine need, with --fuzz what the fuzzers need (clang and
# its libFuzzer runtime), with --bench what bench/run.sh measures with, and
# with --package what scripts/package.sh builds and checks the Debian packages
# with (the Build-Depends of debian/control, and lintian). Runs apt-get as
# root, or through sudo for a user.
# --windows also enables the i386 architecture, for the 32-bit Wine that runs
# the 32-bit DLL's tests.
# Safe to run again: packages already there are left as they are.
set -eu

BUILD_PACKAGES="build-essential cmake pkg-config libasound2-dev libsndfile1-dev libsoxr-dev sox"
TEST_PACKAGES="googletest libgtest-dev libgmock-dev libsndfile1-dev sndfile-programs libsox-fmt-all ffmpeg espeak-ng \
alsa-utils pulseaudio pulseaudio-utils libasound2-plugins python3 python3-pytest python3-venv \
mandoc groff-base zsh fish"
BENCH_PACKAGES="libbenchmark-dev ffmpeg sndfile-programs sox time python3 alsa-utils \
pulseaudio pulseaudio-utils libasound2-plugins e2fsprogs mount"
WINDOWS_PACKAGES="g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools wine wine64 wine32:i386 \
python3-pefile pulseaudio pulseaudio-utils"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
PACKAGE_PACKAGES="dpkg-dev lintian"

packages="$BUILD_PACKAGES"
build_deps=""
for arg in "$@"; do
  case "$arg" in
    --tests) packages="$packages $TEST_PACKAGES" ;;
    --windows) packages="$packages $WINDOWS_PACKAGES" ;;
    --fuzz) packages="$packages $FUZZ_PACKAGES" ;;
    --bench) packages="$packages $BENCH_PACKAGES" ;;
    --package) packages="$packages $PACKAGE_PACKAGES" build_deps=1 ;;
    *) echo "usage: $0 [--tests] [--windows] [--fuzz] [--bench] [--package]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "install-deps: run as root, or install sudo" >&2
  exit 1
fi

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
need_build_deps() {
  [ -n "$build_deps" ] && ! dpkg-checkbuilddeps "$source_dir/debian/control" >/dev/null 2>&1
}
[ -z "$missing" ] && ! need_build_deps && exit 0

export DEBIAN_FRONTEND=noninteractive
case "$missing" in
  *:i386*)
    dpkg --print-foreign-architectures | grep -qx i386 || $as_root dpkg --add-architecture i386
    ;;
esac
$as_root apt-get update -qq
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi
if need_build_deps; then
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends \
    "$source_dir"
fi
