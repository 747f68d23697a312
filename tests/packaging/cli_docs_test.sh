#!/bin/bash
# SPDX-License-Identifier: MIT
# Every option a command's --help lists is documented and completed: the
# manual page describes it as "-x, --long" in the command's section (or among
# the options every command takes), and the bash, fish and zsh completions
# offer it. The binary is the judge, so an option added to the tool and
# forgotten in the manual or a completion fails here. Last, the device names
# bash completes for -D are checked against the binary's `record -l`.
#   cli_docs_test.sh TOOL MAN_PAGE COMPLETIONS_DIR
set -u
tool=$1
page=$2
completions=$3
commands="convert info record repair"

# A binary whose commands have no help of their own prints the general
# usage for each; there is nothing per command to compare then.
for command in $commands; do
  if ! "$tool" "$command" --help 2>/dev/null | head -n 1 | grep -q "^usage: zorvane-aiff $command"; then
    echo "SKIP: $tool $command --help does not show the command's own usage"
    exit 77
  fi
done

manual=$(mandoc -T utf8 "$page" | col -b)
# The section of the manual about COMMAND, and the options every command takes.
section() {
  printf '%s\n' "$manual" | awk -v c="$1" '
    /^   [a-z]+$/ { inside = ($1 == c) }
    /^[A-Z]/ { inside = 0; general = ($1 == "DESCRIPTION") }
    inside || general { print }'
}
bash_offers() {
  COMPLETION=$completions/zorvane-aiff.bash bash -c '
    source "$COMPLETION"
    COMP_WORDS=(zorvane-aiff "$1" -)
    COMP_CWORD=2
    _zorvane_aiff
    printf "%s\n" "${COMPREPLY[@]}"' bash "$1"
  COMPLETION=$completions/zorvane-aiff.bash bash -c '
    source "$COMPLETION"
    COMP_WORDS=(zorvane-aiff "$1" --)
    COMP_CWORD=2
    _zorvane_aiff
    printf "%s\n" "${COMPREPLY[@]}"' bash "$1"
}
fish_offers() {
  command -v fish >/dev/null 2>&1 || return 0
  fish --no-config -c "source '$completions/zorvane-aiff.fish'; complete -C 'zorvane-aiff $1 -'; \
    complete -C 'zorvane-aiff $1 --'" | cut -f1
}

passed=0
failed=0
fail() {
  failed=$((failed + 1))
  echo "FAIL $*"
}
for command in $commands; do
  help=$("$tool" "$command" --help)
  text=$(section "$command")
  offered=$(bash_offers "$command")
  fished=$(fish_offers "$command")
  # "  -o, --output=DIR   ..." or "  --json   ...": the option lines of the help.
  while read -r short long; do
    [ -n "$long" ] || continue
    ok=1
    if [ -n "$short" ]; then
      printf '%s\n' "$text" | grep -q -- "$short, $long" || { ok=0; fail "$command: the manual has no \"$short, $long\""; }
    else
      printf '%s\n' "$text" | grep -q -- "$long" || { ok=0; fail "$command: the manual has no $long"; }
    fi
    for option in $short $long; do
      printf '%s\n' "$offered" | grep -qx -- "$option" || { ok=0; fail "$command: bash does not complete $option"; }
      if command -v fish >/dev/null 2>&1; then
        printf '%s\n' "$fished" | grep -qx -- "$option" || { ok=0; fail "$command: fish does not complete $option"; }
      fi
    done
    grep -q -- "$long" "$completions/_zorvane-aiff" || { ok=0; fail "$command: zsh does not know $long"; }
    [ "$ok" -eq 1 ] && passed=$((passed + 1))
  done <<<"$(printf '%s\n' "$help" |
    sed -nE 's/^ +(-[A-Za-z]), (--[a-z][a-z-]*).*/\1 \2/p; s/^ +(--[a-z][a-z-]*).*/ \1/p')"
done

# The device names bash offers for -D come from this binary's own listing:
# ALSA always defines "null", and each name offered is a line of its own there.
listing=$("$tool" record -l 2>/dev/null)
devices=$(COMPLETION=$completions/zorvane-aiff.bash bash -c '
  source "$COMPLETION"
  COMP_WORDS=("$1" record -D "")
  COMP_CWORD=3
  _zorvane_aiff
  printf "%s\n" "${COMPREPLY[@]}"' bash "$tool")
ok=1
printf '%s\n' "$devices" | grep -qx null || { ok=0; fail "record -D: bash does not offer \"null\""; }
for device in $devices; do
  printf '%s\n' "$listing" | grep -qxF -- "$device" ||
    { ok=0; fail "record -D: bash offers \"$device\", which record -l does not list"; }
done
[ "$ok" -eq 1 ] && passed=$((passed + 1))

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
