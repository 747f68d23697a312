#!/bin/sh
# SPDX-License-Identifier: MIT
# What the build tree's command and library load, and from where:
# - no library is looked for in the current folder (a planted one would be
#   loaded);
# - the command has the library's code and (RUNTIME static: where no
#   sanitizer needs the shared one) the C++ runtime linked in: converting
#   or looking at the library's input loads the C library alone;
# - libasound is loaded only to record or list devices, and where it is
#   missing a recording fails as a device that will not open, in the library
#   (AIFF_ERR_OPEN, errno ELIBACC, no file left) and in the command;
# - the transcoding module (libsndfile, libsoxr) only for a source that
#   needs decoding (listing devices may load libsndfile all the same:
#   the sound server's client links it), and FFmpeg's libraries (over a
#   hundred with the codecs') only for a source libsndfile does not read.
#   tests/install/check_startup.sh TOOL RECORDER_CHILD LIBRARY FAULTS_PRELOAD RUNTIME
set -eu
tool=$1 child=$2 library=$3 preload=$4 runtime=$5
cxx='zorvaneaiff'
[ "$runtime" = shared ] || cxx='zorvaneaiff|stdc\+\+|gcc_s'
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0 passed=0
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }
pass() { echo "ok $1"; passed=$((passed + 1)); }

# A canonical 8-bit mono WAV (the library's own input) and a 16-bit one,
# which must be decoded; a quarter second each, made byte by byte.
printf 'RIFF\320\012\000\000WAVEfmt \020\000\000\000\001\000\001\000\021\053\000\000\021\053\000\000\001\000\010\000data\254\012\000\000' >"$work/canonical.wav"
head -c 2732 /dev/zero | tr '\000' '\200' >>"$work/canonical.wav"
printf 'RIFF\204\025\000\000WAVEfmt \020\000\000\000\001\000\001\000\021\053\000\000\042\126\000\000\002\000\020\000data\140\025\000\000' >"$work/deep.wav"
head -c 5472 /dev/zero >>"$work/deep.wav"
ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=0.25 -c:a aac "$work/memo.m4a"

# Libraries planted in the current folder, which the loader must never try.
mkdir "$work/planted"
for name in libc.so.6 libstdc++.so.6 libm.so.6 libgcc_s.so.1 libzorvaneaiff.so.1; do
  echo "not a library" >"$work/planted/$name"
done
if (cd "$work/planted" && "$tool" --version) >"$work/out" 2>&1; then
  pass "a library planted in the current folder is not loaded"
else
  fail "with libraries planted in the current folder: $(cat "$work/out")"
fi

# The shared objects a run loads, as the loader reports them.
loaded() {
  LD_DEBUG=files "$@" 2>&1 >/dev/null | sed -n 's/.*file=\([^ ]*\) .*\[0\];  \(needed\|dynamically loaded\) by.*/\1/p' |
    sed 's|.*/||' | sort -u | tr '\n' ' '
}
# case; command; loaded (a pattern that must match); never loaded (pattern)
while IFS=';' read -r name command want never; do
  got=$(cd "$work" && eval "loaded $command")
  if ! echo " $got" | grep -Eq "$want"; then
    fail "$name: loads [$got], wanted $want"
  elif echo " $got" | grep -Eq "$never"; then
    fail "$name: loads [$got], which it does not use"
  else
    pass "$name"
  fi
done <<EOF_CASES
convert of the library's input;"$tool" convert canonical.wav a.aiff;libc\.so;$cxx|libm\.|asound|sndfile|soxr|transcode
info of the library's input;"$tool" info canonical.wav;libc\.so;$cxx|libm\.|asound|sndfile|soxr|transcode
info of a file convert would decode;"$tool" info a.aiff;zorvane-aiff-transcode.so;asound
convert of a source to decode;"$tool" convert deep.wav b.aiff;zorvane-aiff-transcode.so .*libsndfile|libsndfile.* zorvane-aiff-transcode.so;asound|avformat|avcodec
convert of what only FFmpeg's libraries read;"$tool" convert memo.m4a c.aiff;libavformat.*zorvane-aiff-transcode.so|zorvane-aiff-transcode.so.*libavformat;asound
listing the capture devices;"$tool" record -l;libasound;zorvane-aiff-transcode
EOF_CASES

# libasound missing.
elibacc=$(python3 -c 'import errno; print(errno.ELIBACC)')
got=$(cd "$work" && LD_PRELOAD=$preload ZAIFF_FAULT_NO_LIBRARY=libasound.so.2 "$child" "$library" take.aiff stop </dev/null || true)
if [ "$got" = "start 1 $elibacc" ] && [ ! -e "$work/take.aiff" ]; then
  pass "without libasound the library's start fails to open the device"
else
  fail "without libasound the library's start printed [$got] (want [start 1 $elibacc]), file there: $([ -e "$work/take.aiff" ] && echo yes || echo no)"
fi
status=0
(cd "$work" && LD_PRELOAD=$preload ZAIFF_FAULT_NO_LIBRARY=libasound.so.2 "$tool" record -d 1 take.aiff) >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 1 ] && grep -q 'cannot open ALSA capture device "[^"]*": libasound.so.2 cannot be loaded' "$work/out" &&
  [ ! -e "$work/take.aiff" ]; then
  pass "without libasound record says why and leaves no file"
else
  fail "without libasound record exited $status: $(cat "$work/out")"
fi
status=0
(cd "$work" && LD_PRELOAD=$preload ZAIFF_FAULT_NO_LIBRARY=libasound.so.2 "$tool" convert canonical.wav c.aiff) >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 0 ] && cmp -s "$work/a.aiff" "$work/c.aiff"; then
  pass "without libasound convert works"
else
  fail "without libasound convert exited $status: $(cat "$work/out")"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
