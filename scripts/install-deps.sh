#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what building ZorvaneAIFF needs on Debian 12, and with --tests what
# its test suite needs too, with --windows what cross-building the DLL and
# testing it under Wine need, with --fuzz what the fuzzers need (clang, its
# libFuzzer runtime and llvm-symbolizer), with --bench what bench/run.sh measures with, and
# with --package what scripts/package.sh builds and checks the Debian packages
# with (the Build-Depends of debian/control, and lintian; the count it
# announces includes the Build-Depends).
# --windows also enables the i386 architecture, for the 32-bit Wine that runs
# the 32-bit DLL's tests.
# Nothing is asked of root when nothing is missing. Otherwise it says what it
# will install, how many packages and how much disk that takes, before it
# installs anything; apt-get runs as root, or through sudo for a user. apt's
# and dpkg's output goes to a log file that is named only when they fail.
# Safe to run again: packages already there are left as they are.
set -eu

# group NAME: sets group_packages to what the group installs and group_what
# to how the announcement names it.
group() {
  case "$1" in
    build)
      group_packages="build-essential cmake pkg-config libasound2-dev libsndfile1-dev libsoxr-dev \
libavformat-dev libavcodec-dev libavutil-dev sox"
      group_what="build tools (compiler, CMake, ALSA, libsndfile, FFmpeg and libsoxr headers, sox)" ;;
    tests)
      group_packages="googletest libgtest-dev libgmock-dev libsndfile1-dev sndfile-programs \
libsox-fmt-all ffmpeg espeak-ng alsa-utils pulseaudio pulseaudio-utils libasound2-plugins python3 \
python3-pytest python3-venv python3-setuptools python3-wheel mandoc groff-base zsh fish acl attr"
      group_what="the tests' tools (GoogleTest, libsndfile, FFmpeg, espeak-ng, PulseAudio, pytest, mandoc, zsh, fish, acl, attr)" ;;
    bench)
      group_packages="libbenchmark-dev ffmpeg sndfile-programs sox time python3 python3-numpy \
espeak-ng alsa-utils pulseaudio pulseaudio-utils libasound2-plugins e2fsprogs mount strace"
      group_what="the benchmark's tools (Google Benchmark, FFmpeg, libsndfile, numpy, espeak-ng, PulseAudio, strace)" ;;
    windows)
      group_packages="g++-mingw-w64-x86-64 g++-mingw-w64-i686 mingw-w64-tools wine wine64 \
wine32:i386 python3-pefile pulseaudio pulseaudio-utils"
      group_what="mingw-w64 and Wine 32/64-bit for the DLL tests (enables the i386 architecture)" ;;
    fuzz)
      # llvm: llvm-symbolizer, without which a sanitizer's report names no
      # function and the fuzzers' leak suppressions, by function, match none.
      group_packages="clang libclang-rt-14-dev llvm"
      group_what="clang, libFuzzer and llvm-symbolizer" ;;
    package)
      group_packages="dpkg-dev lintian"
      group_what="dpkg-dev, lintian and the packages' Build-Depends" ;;
  esac
}

source_dir=$(cd "$(dirname "$0")/.." && pwd)
groups="build"
build_deps=""
for arg in "$@"; do
  case "$arg" in
    --tests | --windows | --fuzz | --bench) groups="$groups ${arg#--}" ;;
    --package) groups="$groups package" build_deps=1 ;;
    *) echo "usage: $0 [--tests] [--windows] [--fuzz] [--bench] [--package]" >&2; exit 2 ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
need_build_deps() {
  [ -n "$build_deps" ] && ! dpkg-checkbuilddeps "$source_dir/debian/control" >/dev/null 2>&1
}
# The Build-Depends field of debian/control, as one line.
build_depends() {
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
       on && /^[ \t]/ { print; next }
       { on = 0 }' "$source_dir/debian/control" | tr -s ' \t\n' ' ' | sed 's/^ //; s/ $//'
}

# The missing packages, and the groups they belong to (for the announcement).
missing=""
what=""
for name in $groups; do
  group "$name"
  group_missing=""
  for p in $group_packages; do
    case " $missing " in *" $p "*) continue ;; esac
    installed "$p" || group_missing="$group_missing $p"
  done
  [ -n "$group_missing" ] || { [ "$name" = package ] && need_build_deps; } || continue
  missing="$missing$group_missing"
  what="${what:+$what, }$group_what"
done
[ -n "$what" ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "install-deps: missing:$missing" >&2
  echo "install-deps: installing them needs root: run this as root, or install sudo" >&2
  exit 1
fi

log=$(mktemp -t zorvaneaiff-install-deps.XXXXXX)
trap 'rm -f "$log"' EXIT
# run COMMAND...: runs it with its output in the log; on failure keeps the
# log, names it, shows its end and exits.
run() {
  if ! "$@" >>"$log" 2>&1; then
    trap - EXIT
    command=$*
    [ "$1" != apt_get ] || command="apt-get ${command#apt_get }"
    echo "install-deps: '$command' failed; its output is in $log; the end of it:" >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
}

# sudo passes on no environment, so apt-get is given its own; LC_ALL=C keeps
# its summary in the words looked for below.
apt_get() {
  $as_root env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@"
}

# Until the i386 architecture is enabled, its package lists are fetched and
# read through these options alone, so the count below is known before
# anything changes.
arch_options=""
case "$missing" in
  *:i386*)
    dpkg --print-foreign-architectures | grep -qx i386 ||
      arch_options="-o APT::Architectures::=$(dpkg --print-architecture) -o APT::Architectures::=i386"
    ;;
esac
[ -z "$as_root" ] || echo "install-deps: asking sudo for root, to install $what"
# shellcheck disable=SC2086
run apt_get update -q $arch_options

# What will be installed: the missing packages, and the Build-Depends when
# they are wanted and not all there, counted together as apt-get resolves
# them together (the two installs below add up to the same packages).
wanted=""
if need_build_deps; then
  wanted="$(build_depends)"
fi
for p in $missing; do
  wanted="${wanted:+$wanted, }$p"
done
# apt-get answers no to its own question, after printing how much it would
# install.
# shellcheck disable=SC2086
plan=$(apt_get satisfy --assume-no --no-install-recommends $arch_options "$wanted" 2>&1 || true)
count=$(printf '%s\n' "$plan" | sed -n 's/.* \([0-9][0-9]*\) newly installed.*/\1/p')
disk=$(printf '%s\n' "$plan" | sed -n 's/^After this operation, \(.*\) of additional disk space.*/\1/p')
if [ -z "$count" ]; then
  echo "install-deps: apt-get cannot install: $wanted" >&2
  printf '%s\n' "$plan" | grep '^E:' >&2 || printf '%s\n' "$plan" | tail -n 5 >&2
  exit 1
fi
echo "install-deps: installing $count packages (${disk:-no more} of disk): $what"

if [ -n "$arch_options" ]; then
  run $as_root dpkg --add-architecture i386
  run apt_get update -q
fi
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086
  run apt_get install -y -q --no-install-recommends $missing
fi
if need_build_deps; then
  run apt_get build-dep -y -q --no-install-recommends "$source_dir"
fi
echo "install-deps: done"
