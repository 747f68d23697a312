#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a build into a fresh prefix beside a file of someone else's, then
# runs the uninstall target: every file of ours must be gone, with the
# folders that are ours alone, and the other file must stay.
#   uninstall_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-uninstall.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir -p "$prefix/share/man/man1"
echo "not ours" >"$prefix/share/man/man1/other.1"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
installed=$(find "$prefix" ! -type d | wc -l)
[ "$installed" -gt 5 ] || { echo "FAIL: the install put only $installed files in place"; exit 1; }
grep -q "$prefix/" "$build/install_manifest.txt" ||
  { echo "FAIL: install_manifest.txt does not list the install into $prefix"; exit 1; }

cmake --build "$build" --target uninstall >"$work/uninstall.log"
status=0
left=$(find "$prefix" ! -type d ! -path "$prefix/share/man/man1/other.1")
if [ -n "$left" ]; then
  printf 'FAIL: left after uninstall:\n%s\n' "$left"
  status=1
fi
[ -f "$prefix/share/man/man1/other.1" ] || { echo "FAIL: removed a file that is not ours"; status=1; }
ours=$(find "$prefix" -type d -iname zorvaneaiff)
if [ -n "$ours" ]; then
  printf 'FAIL: folders of ours left:\n%s\n' "$ours"
  status=1
fi
[ -d "$prefix/share/man/man1" ] || { echo "FAIL: removed a shared folder"; status=1; }
[ "$status" -eq 0 ] && echo "ok: $installed files installed, all removed, the others kept"
exit $status
