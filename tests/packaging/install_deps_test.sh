#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/install-deps.sh against fake apt-get, dpkg, dpkg-query, id and sudo:
# it asks for root only when a package is missing, says how many packages it
# installs and how much disk they take before installing any, enables i386
# only after saying so, and keeps apt's output in a log it names on failure.
#   install_deps_test.sh SCRIPT
set -eu
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
for tool in sh awk cat dirname env grep mktemp rm sed tail tr; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done

# The fakes write what they are asked to the transcript, in which the
# script's own output is interleaved.
cat >"$bin/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$bin/dpkg-query" <<'FAKE'
#!/bin/sh
for p in $FAKE_INSTALLED; do
  [ "$p" = "$3" ] && { printf 'install ok installed'; exit 0; }
done
exit 1
FAKE
cat >"$bin/dpkg" <<'FAKE'
#!/bin/sh
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) [ -z "$FAKE_FOREIGN" ] || echo "$FAKE_FOREIGN" ;;
  *) echo "dpkg $*" >>"$TRANSCRIPT" ;;
esac
FAKE
cat >"$bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $* [$DEBIAN_FRONTEND]" >>"$TRANSCRIPT"
case "$*" in
  *--assume-no*)
    echo "0 upgraded, 3 newly installed, 0 to remove and 0 not upgraded."
    echo "After this operation, 12.3 MB of additional disk space will be used."
    echo "Do you want to continue? [Y/n] Abort."
    exit 1 ;;
  install\ -y*)
    echo "Selecting previously unselected package libfake."
    [ -z "$FAKE_APT_FAILS" ] || { echo "E: Failed to fetch libfake"; exit 100; } ;;
esac
FAKE
cat >"$work/sudo" <<'FAKE'
#!/bin/sh
echo "sudo $1" >>"$TRANSCRIPT"
exec "$@"
FAKE
# The fakes only: chmod follows the links to the real tools, which a user
# cannot change (and root should not).
chmod +x "$bin/id" "$bin/dpkg-query" "$bin/dpkg" "$bin/apt-get" "$work/sudo"

status=0
# check NAME UID SUDO INSTALLED FOREIGN APT_FAILS ARGS WANT_STATUS WANT_TRANSCRIPT
# INSTALLED lists the packages dpkg-query reports; "all" stands for each
# package of the build group. WANT_TRANSCRIPT is matched as a grep -E regular
# expression against the transcript, its lines joined with "|"; empty, it
# wants no output at all.
check() {
  name=$1 uid=$2 with_sudo=$3 installed=$4 foreign=$5 apt_fails=$6 args=$7 want_status=$8 want=$9
  rm -f "$bin/sudo"
  [ "$with_sudo" = no ] || ln -s "$work/sudo" "$bin/sudo"
  [ "$installed" != all ] || installed="build-essential cmake pkg-config libasound2-dev libsndfile1-dev libsoxr-dev libavformat-dev libavcodec-dev libavutil-dev sox"
  transcript=$work/$name.transcript
  : >"$transcript"
  got_status=0
  # shellcheck disable=SC2086
  PATH=$bin TMPDIR=$work TRANSCRIPT=$transcript FAKE_UID=$uid FAKE_INSTALLED=$installed \
    FAKE_FOREIGN=$foreign FAKE_APT_FAILS=$apt_fails \
    sh "$script" $args >>"$transcript" 2>&1 || got_status=$?
  joined=$(tr '\n' '|' <"$transcript")
  if [ "$got_status" != "$want_status" ] || { [ -z "$want" ] && [ -s "$transcript" ]; } ||
    { [ -n "$want" ] && ! printf '%s' "$joined" | grep -Eq "$want"; }; then
    echo "FAIL: $name: exit $got_status (want $want_status); transcript:"
    sed 's/^/  /' "$transcript"
    echo "  wanted: $want"
    status=1
  fi
}

build_missing="build-essential cmake pkg-config libsndfile1-dev libsoxr-dev libavformat-dev libavcodec-dev libavutil-dev"
check nothing_missing_user_without_sudo 1000 no all "" "" "" 0 ""
check missing_user_without_sudo 1000 no "$build_missing" "" "" "" 1 \
  '^install-deps: missing: libasound2-dev sox\|install-deps: installing them needs root: run this as root, or install sudo\|$'
check missing_as_root 0 no "$build_missing" "" "" "" 0 \
  '^apt-get update -q \[noninteractive\]\|apt-get satisfy --assume-no --no-install-recommends libasound2-dev, sox \[noninteractive\]\|install-deps: installing 3 packages \(12\.3 MB of disk\): build tools [^|]*\|apt-get install -y -q --no-install-recommends +libasound2-dev sox \[noninteractive\]\|install-deps: done\|$'
check missing_user_with_sudo 1000 yes "$build_missing" "" "" "" 0 \
  '^install-deps: asking sudo for root, to install build tools [^|]*\|sudo env\|apt-get update[^|]*\|sudo env\|apt-get satisfy --assume-no[^|]*\|install-deps: installing 3 packages[^|]*\|sudo env\|apt-get install -y[^|]*\|install-deps: done\|$'
check i386_enabled_after_the_announcement 0 no all "" "" --windows 0 \
  '^apt-get update -q -o APT::Architectures::=amd64 -o APT::Architectures::=i386 [^|]*\|apt-get satisfy --assume-no --no-install-recommends -o APT::Architectures::=amd64 -o APT::Architectures::=i386 [^|]*wine32:i386[^|]*\|install-deps: installing 3 packages \(12\.3 MB of disk\): mingw-w64 and Wine 32/64-bit for the DLL tests \(enables the i386 architecture\)\|dpkg --add-architecture i386\|apt-get update -q \[noninteractive\]\|apt-get install -y [^|]*wine32:i386[^|]*\|install-deps: done\|$'
check i386_already_enabled 0 no all i386 "" --windows 0 \
  '^apt-get update -q \[noninteractive\]\|apt-get satisfy --assume-no --no-install-recommends g\+\+[^|]*\|install-deps: installing[^|]*\|apt-get install -y[^|]*\|install-deps: done\|$'
# The Build-Depends are counted with the packages before anything is installed.
check package_build_deps_counted 0 no all "" "" --package 0 \
  '^apt-get update -q \[noninteractive\]\|apt-get satisfy --assume-no --no-install-recommends debhelper-compat \(= 13\), dh-sequence-python3, cmake, [^|]*, python3-setuptools, dpkg-dev, lintian \[noninteractive\]\|install-deps: installing 3 packages \(12\.3 MB of disk\): dpkg-dev, lintian and the packages. Build-Depends\|apt-get install -y -q --no-install-recommends +dpkg-dev lintian \[noninteractive\]\|apt-get build-dep -y -q --no-install-recommends [^|]*\|install-deps: done\|$'
check apt_failure_names_its_log 0 no "$build_missing" "" yes "" 1 \
  "install-deps: 'apt-get install -y -q --no-install-recommends +libasound2-dev sox' failed; its output is in $work/zorvaneaiff-install-deps\.[A-Za-z0-9]+; the end of it:\|Selecting previously unselected package libfake\.\|E: Failed to fetch libfake\|$"

# The log of the failed run stays, with apt's output; the others are gone.
logs=$(find "$work" -maxdepth 1 -name 'zorvaneaiff-install-deps.*')
if [ "$(printf '%s\n' "$logs" | grep -c .)" != 1 ] || ! grep -q "E: Failed to fetch" "$logs"; then
  echo "FAIL: want exactly the failed run's log in $work, found: $logs"
  status=1
fi
[ "$status" -ne 0 ] || echo "ok: install-deps.sh asks, says and logs as it should"
exit $status
