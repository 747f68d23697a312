#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a build into a fresh prefix and uses it as a user would: a CMake
# project through find_package, a C program through pkg-config, and the
# installed command-line tool.
#   tests/install/check_install.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(cd "$prefix" && ls -d lib lib64 lib/* 2>/dev/null | while read -r d; do
  [ -e "$prefix/$d/libzorvaneaiff.so" ] && echo "$d" && break
done)
[ -n "$libdir" ] || { echo "no libzorvaneaiff.so under $prefix"; exit 1; }

# A one-second 8-bit mono WAV file, made byte by byte.
wav=$work/tone.wav
printf 'RIFF\054\053\000\000WAVEfmt \020\000\000\000\001\000\001\000\021\053\000\000\021\053\000\000\001\000\010\000data\021\053\000\000' >"$wav"
head -c 11025 /dev/zero | tr '\000' '\200' >>"$wav"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
cmake --build "$work/consumer" >"$work/build.log"
LD_LIBRARY_PATH=$prefix/$libdir "$work/consumer/consumer" "$wav" "$work/a.aiff" 999
echo "ok find_package(ZorvaneAIFF) and ZorvaneAIFF::zorvaneaiff"

PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion zorvaneaiff)" = "1.1.0" ]
# shellcheck disable=SC2046
cc -std=c11 -o "$work/pc-consumer" "$here/consumer/consumer.c" $(pkg-config --cflags --libs zorvaneaiff)
LD_LIBRARY_PATH=$prefix/$libdir "$work/pc-consumer" "$work/missing.wav" "$work/b.aiff" 4
echo "ok pkg-config zorvaneaiff"

[ "$("$prefix/bin/zorvane-aiff" --version)" = "zorvane-aiff 1.1.0" ]
"$prefix/bin/zorvane-aiff" info "$work/a.aiff" | grep -q "frames: 11025"
echo "ok installed zorvane-aiff runs and finds its library"
echo "3 passed, 0 failed"
