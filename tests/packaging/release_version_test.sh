#!/bin/sh
# SPDX-License-Identifier: MIT
# Every place that states the release states the one CMake's project() has:
# the Debian changelog's latest entry, the Python module's metadata and
# __version__, the manual pages, and a CHANGELOG.md section of its own below
# "Unreleased". (The command and pkg-config are checked in tests/install.)
#   release_version_test.sh VERSION SOURCE_DIR
set -eu
version=$1
root=$2
status=0

expect() { # WHAT GOT
  [ "$2" = "$version" ] && return 0
  echo "FAIL: $1 says '$2', the project $version"
  status=1
}

expect debian/changelog "$(sed -n '1s/^zorvaneaiff (\([^)]*\)).*/\1/p' "$root/debian/changelog")"
expect python/setup.cfg "$(sed -n 's/^version = //p' "$root/python/setup.cfg")"
expect "python/zorvaneaiff/__init__.py" \
  "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$root/python/zorvaneaiff/__init__.py")"
for page in "$root"/man/*.[0-9]; do
  expect "man/$(basename "$page")" "$(sed -n 's/^\.Os ZorvaneAIFF //p' "$page")"
done
sections=$(sed -n 's/^## //p' "$root/CHANGELOG.md" | head -n 2 | tr '\n' ' ')
expect "CHANGELOG.md's first two sections ($sections)" \
  "$(printf '%s' "$sections" | sed -n 's/^Unreleased \([^ ]*\) $/\1/p')"
[ "$status" -ne 0 ] || echo "ok: release $version everywhere"
exit $status
