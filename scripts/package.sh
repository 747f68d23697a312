#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages into dist/: libzorvaneaiff1 (the shared
# library), libzorvaneaiff-dev (header, .so link, pkg-config file, CMake
# package, zorvaneaiff(3)), zorvane-aiff (the command, zorvane-aiff(1), the
# completions) and python3-zorvaneaiff. Installs what building them needs
# (Debian 12; as root, or through sudo), builds from a copy of the tree in
# build-deb/ (the debug symbols' packages go to dist/debug/), then fails if any ELF file in them carries a RUNPATH or RPATH
# or if lintian finds an error; lintian's warnings are printed.
#   sh scripts/package.sh
#   apt-get install ./dist/*.deb
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh --package

stage=build-deb
rm -rf "$stage"
mkdir -p "$stage/src"
# The tree as it is, without builds, packages or the VCS.
tar --exclude=./.git --exclude='./build*' --exclude=./dist --exclude=./demo --exclude=./out \
  --exclude=./python/build --exclude='*.egg-info' --exclude=__pycache__ -cf - . |
  tar -C "$stage/src" -xf -
(cd "$stage/src" && dpkg-buildpackage -b -us -uc) >"$stage/build.log" 2>&1 || {
  tail -n 60 "$stage/build.log"
  echo "package.sh: dpkg-buildpackage failed; the whole log is in $stage/build.log" >&2
  exit 1
}

# The debug symbols go aside, so that dist/*.deb is the four packages.
rm -rf dist
mkdir -p dist/debug
for deb in "$stage"/*.deb; do
  case $deb in
    *-dbgsym_*) cp "$deb" dist/debug/ ;;
    *) cp "$deb" dist/ ;;
  esac
done

status=0
for deb in dist/*.deb; do
  tree=$stage/unpacked/$(basename "$deb" .deb)
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  for file in $(find "$tree" -type f); do
    readelf -h "$file" >/dev/null 2>&1 || continue
    if readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)'; then
      echo "package.sh: ${file#"$tree"} in $(basename "$deb") has a library search path" >&2
      status=1
    fi
  done
done

echo "== lintian"
lintian --fail-on error --display-info --tag-display-limit 0 "$stage"/*.changes || status=1

echo "== packages in dist/"
for deb in dist/*.deb; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
exit $status
