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

# A 16-bit WAV, which only the transcoding module can convert; the tree
# moved first, since the command finds its library and its module from
# where it lies.
deep=$work/deep.wav
printf 'RIFF\204\025\000\000WAVEfmt \020\000\000\000\001\000\001\000\021\053\000\000\042\126\000\000\002\000\020\000data\140\025\000\000' >"$deep"
head -c 5472 /dev/zero >>"$deep"
mv "$prefix" "$work/moved"
prefix=$work/moved
"$prefix/bin/zorvane-aiff" convert -q "$deep" "$work/deep.aiff"
"$prefix/bin/zorvane-aiff" info "$work/deep.aiff" | grep -q "frames: 2736"
LD_DEBUG=files "$prefix/bin/zorvane-aiff" convert -q "$wav" "$work/c.aiff" 2>"$work/loaded"
if grep -Eq 'file=[^ ]*(asound|sndfile|soxr|transcode)' "$work/loaded"; then
  echo "the installed command loads what a canonical WAV does not need:"
  grep -E 'file=[^ ]*(asound|sndfile|soxr|transcode)' "$work/loaded"
  exit 1
fi
echo "ok the moved tree transcodes, and a canonical WAV loads no decoder or ALSA"

# Without its module the command still converts the library's input, and
# says why it cannot decode the rest.
rm "$prefix/$libdir/zorvane-aiff/zorvane-aiff-transcode.so"
"$prefix/bin/zorvane-aiff" convert -q "$wav" "$work/d.aiff"
status=0
"$prefix/bin/zorvane-aiff" convert "$deep" "$work/e.aiff" 2>"$work/why" || status=$?
if [ "$status" -ne 1 ] || ! grep -q "the decoding module .* cannot be loaded" "$work/why" || [ -e "$work/e.aiff" ]; then
  echo "without the module, convert of a 16-bit WAV exited $status: $(cat "$work/why")"
  exit 1
fi
echo "ok without the transcoding module the command says why"
echo "5 passed, 0 failed"
