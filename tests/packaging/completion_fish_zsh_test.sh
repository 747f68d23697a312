#!/bin/sh
# SPDX-License-Identifier: MIT
# The fish and zsh completions. fish completes a typed line itself
# (complete -C), so its cases are whole lines. zsh's completion system needs
# a terminal to run, so for zsh the file is loaded and its device lister run
# alone. The device names come from a stand-in tool (fake_tool.sh).
#   completion_fish_zsh_test.sh fish|zsh COMPLETION_FILE
set -u
shell=$1
completion=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/files/sub"
. "$(dirname "$0")/fake_tool.sh"
make_fake_tool "$work/bin/zorvane-aiff"
: >"$work/files/a.wav"
: >"$work/files/b.aiff"
: >"$work/files/c.flac"
: >"$work/files/d.txt"

passed=0
failed=0
# check NAME EXPECTED GOT: EXPECTED and GOT are lines (tab-separated
# descriptions allowed), compared sorted.
check() {
  expected=$(printf '%s\n' "$2" | LC_ALL=C sort)
  got=$(printf '%s\n' "$3" | LC_ALL=C sort)
  if [ "$expected" = "$got" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n  expected:\n%s\n  got:\n%s\n' "$1" "$expected" "$got"
  fi
}

tab=$(printf '\t')
case $shell in
  fish)
    # fish_complete LINE: the candidates fish offers for LINE, descriptions
    # left out unless WITH_DESCRIPTIONS is set.
    fish_complete() {
      (cd "$work/files" && PATH=$work/bin:$PATH fish --no-config -c \
        "source '$completion'; complete -C '$1'" 2>&1) |
        if [ -n "${WITH_DESCRIPTIONS:-}" ]; then cat; else cut -f1; fi
    }
    check "commands" "convert
help
info
record
repair" "$(fish_complete 'zorvane-aiff ')"
    check "convert's long options" "--dither
--force
--gain
--help
--jobs
--no-clobber
--no-dither
--normalize
--output
--quiet
--rate" "$(fish_complete 'zorvane-aiff convert --')"
    check "info's long options" "--help
--json
--levels
--quiet" "$(fish_complete 'zorvane-aiff info --')"
    check "record's long options" "--device
--force
--help
--list-devices
--no-clobber
--quiet
--seconds" "$(fish_complete 'zorvane-aiff record --')"
    check "devices for -D with their descriptions" "default${tab}Default ALSA device
hw:CARD=PCH,DEV=0${tab}HDA Intel PCH, ALC892 Analog
null${tab}Record from an ALSA PCM
plughw:CARD=PCH,DEV=0${tab}HDA Intel PCH, ALC892 Analog
pulse${tab}PulseAudio Sound Server" "$(WITH_DESCRIPTIONS=1 fish_complete 'zorvane-aiff record -D ')"
    check "devices for --device=" "--device=plughw:CARD=PCH,DEV=0
--device=pulse" "$(fish_complete 'zorvane-aiff record --device=p')"
    check "no devices, and no message, without the tool" "" \
      "$(fish_complete "$work/missing/zorvane-aiff record -D ")"
    check "WAV files first for convert" "a.wav" "$(fish_complete 'zorvane-aiff convert a')"
    # fish offers the other files after them: what comes before those.
    check "sound files first for convert" "a.wav
b.aiff
c.flac" "$(fish_complete 'zorvane-aiff convert ' | sed '/^d\.txt$/,$d')"
    check "sound files first for info" "a.wav
b.aiff
c.flac" "$(fish_complete 'zorvane-aiff info ' | sed '/^d\.txt$/,$d')"
    check "directories only after -o" "sub/" "$(fish_complete 'zorvane-aiff convert a.wav -o ')"
    ;;
  zsh)
    if out=$(zsh -n "$completion" 2>&1); then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      printf 'FAIL zsh -n:\n%s\n' "$out"
    fi
    # _arguments and _describe stand in for the completion system's own: the
    # first lets the file load without completing anything, the second
    # prints what it is given.
    got=$(cd "$work/files" && zsh -fc "
      setopt extendedglob
      fpath=('$(dirname "$completion")' \$fpath)
      autoload -Uz $(basename "$completion")
      _arguments() { return 1 }
      _describe() { print -rl -- \"\${(@P)\${@[-1]}}\" }
      words=(zorvane-aiff)
      $(basename "$completion")
      zaiff_tool='$work/bin/zorvane-aiff'
      _zorvane_aiff_devices" 2>&1)
    check "devices for -D with their descriptions" 'default:Default ALSA device
hw\:CARD=PCH,DEV=0:HDA Intel PCH, ALC892 Analog
null
plughw\:CARD=PCH,DEV=0:HDA Intel PCH, ALC892 Analog
pulse:PulseAudio Sound Server' "$got"
    ;;
  *)
    echo "usage: $0 fish|zsh COMPLETION_FILE" >&2
    exit 2
    ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
