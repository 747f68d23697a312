#!/bin/bash
# SPDX-License-Identifier: MIT
# Drives the bash completion function as bash does on Tab: COMP_WORDS and
# COMP_CWORD set, the function called, COMPREPLY read back. The device names
# come from a stand-in tool (fake_tool.sh).
#   completion_bash_test.sh COMPLETION_FILE
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-bash-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT

tool=$work/bin/zorvane-aiff
mkdir -p "$work/files/sub dir" "$work/files/only"
. "$(dirname "$0")/fake_tool.sh"
make_fake_tool "$tool"
: >"$work/files/a.wav"
: >"$work/files/B.WAV"
: >"$work/files/c.aiff"
: >"$work/files/e.Flac"
: >"$work/files/f.txt"
: >"$work/files/-h.wav"
: >"$work/files/only/notes.txt"

# complete WORDBREAKS WORD... : the candidates, one a line, sorted, for the
# last word. WORDBREAKS "=" splits "--opt=value" into three words, as bash
# does by default; "-" leaves it whole.
complete_words() {
  local breaks=$1
  shift
  (cd "$work/files" && COMPLETION=$completion BREAKS=$breaks bash -c '
    source "$COMPLETION"
    [[ $BREAKS == = ]] || COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _zorvane_aiff "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$@") | LC_ALL=C sort
}

passed=0
failed=0
# Each case: what is typed (the last word being completed), then the
# candidates expected, exactly, space-separated and sorted ("" for none).
check() {
  local name=$1 breaks=$2 expected=$3
  shift 3
  local got
  got=$(complete_words "$breaks" "$@" | tr '\n' ' ' | sed 's/ $//')
  if [[ $got == "$expected" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s: typed [%s]\n  expected [%s]\n  got      [%s]\n' "$name" "$*" "$expected" "$got"
  fi
}

check "commands" = "convert help info record repair" zorvane-aiff ""
check "a command from its start" = "record" zorvane-aiff rec
check "global options" = "--help --version" zorvane-aiff --
check "convert's long options" = \
  "--dither --force --gain --help --jobs --no-clobber --no-dither --normalize --output --quiet --rate" \
  zorvane-aiff convert --
check "info's long options" = "--help --json --levels --quiet" zorvane-aiff info --
check "record's long options" = \
  "--device --force --help --list-devices --no-clobber --quiet --seconds" zorvane-aiff record --
check "options after a file name" = "--force" zorvane-aiff convert a.wav --f
check "devices for -D: names only, no heading or card line" = \
  "default hw:CARD=PCH,DEV=0 null plughw:CARD=PCH,DEV=0 pulse" "$tool" record -D ""
check "devices from a prefix" = "plughw:CARD=PCH,DEV=0 pulse" "$tool" record -D p
check "devices for --device=, split at =" = "default hw:CARD=PCH,DEV=0 null plughw:CARD=PCH,DEV=0 pulse" \
  "$tool" record --device =
check "devices for --device=p, split at =" = "plughw:CARD=PCH,DEV=0 pulse" \
  "$tool" record --device = p
check "devices for --device=p as one word" - "--device=plughw:CARD=PCH,DEV=0 --device=pulse" \
  "$tool" record --device=p
check "devices after bundled options" = "default" "$tool" record -nq -D d
check "no devices when the tool cannot list them" = "" "$work/bin/missing" record -D ""
check "convert: sound files in any case, and directories" = \
  "-h.wav B.WAV a.wav c.aiff e.Flac only sub dir" zorvane-aiff convert ""
check "convert -o: directories only" = "only sub dir" zorvane-aiff convert a.wav -o ""
check "convert --output=: directories only" = "only sub dir" zorvane-aiff convert a.wav --output =
check "convert after --: files, not options" = "-h.wav" zorvane-aiff convert -- -
check "info: sound files" = "-h.wav B.WAV a.wav c.aiff e.Flac only sub dir" zorvane-aiff info ""
check "repair: AIFF files" = "c.aiff" zorvane-aiff repair c
check "record: every file when no AIFF file matches" = "only/notes.txt" zorvane-aiff record only/
check "no file names for --seconds" = "" zorvane-aiff record -d ""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
