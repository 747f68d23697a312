#!/bin/sh
# SPDX-License-Identifier: MIT
# Tests ZorvaneAIFF.dll under Wine, headless, against the Linux build.
#
#   tests/windows/run-wine-tests.sh BUILD_LINUX_DIR BUILD_WIN_DIR [win64|win32]
#
# BUILD_LINUX_DIR holds a Linux build (src/libzorvaneaiff.so), BUILD_WIN_DIR
# a build made with cmake/mingw-w64-x86_64.cmake, or for win32 with
# cmake/mingw-w64-i686.cmake (src/ZorvaneAIFF.dll and
# tests/windows/wine_host.exe). win32 runs everything in a 32-bit Wine
# prefix (WINEARCH=win32) through the 32-bit loader, so no 64-bit code of
# Wine's takes part. Everything runs in a fresh temporary
# directory: its own Wine prefix, and a private PulseAudio server whose null
# sink plays a known tone while Wine's winmm records from the sink's monitor.
# Prints one line per check and closes with "N passed, N failed"; exits 1 if
# anything failed. The temporary directory is kept when something failed.
set -u
# Wine turns Windows file names into Unix ones through the locale's character
# set; under the C locale a non-ASCII name would be mangled on its way.
export LC_ALL=C.UTF-8

usage() {
  echo "usage: $0 BUILD_LINUX_DIR BUILD_WIN_DIR [win64|win32]" >&2
  exit 2
}
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
case "${3:-win64}" in
  win64)
    wine_candidates="wine64 /usr/lib/wine/wine64 wine"
    machine=amd64
    ;;
  win32)
    # Debian's 32-bit loader (package wine32); "wine" itself falls back to
    # the 64-bit one when that is missing.
    wine_candidates="/usr/lib/wine/wine"
    machine=i386
    export WINEARCH=win32
    ;;
  *) usage ;;
esac
linux_build=$(cd "$1" && pwd) || exit 2
win_build=$(cd "$2" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3 # Debian's, which has pefile
checks="$python $here/wine_checks.py"
dll="$win_build/src/ZorvaneAIFF.dll"
noinstance_dll="$win_build/src/ZorvaneAIFF-noinstance.dll"
host="$win_build/tests/windows/wine_host.exe"
linux_lib="$linux_build/src/libzorvaneaiff.so"
tone_hz=441 # 25 samples a period at 11,025 Hz
record_ms=4700

wine=""
for candidate in $wine_candidates; do
  if command -v "$candidate" >/dev/null 2>&1; then
    wine=$(command -v "$candidate")
    break
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zaiff-wine.XXXXXX") || exit 1
results="$work/results"
: >"$results"
pulse_pid=""
tone_pid=""
pty_pid=""

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no installer dialogs for .NET or a browser
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null
  [ -n "$pty_pid" ] && kill "$pty_pid" 2>/dev/null
  [ -n "$wine" ] && WINEPREFIX="$work/prefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# record NAME STATUS OUTPUT_FILE [END_LINE]: shows a step's check lines and
# keeps them; a step that failed without saying which check failed counts as
# one failure, and so does one whose output lacks END_LINE (the host's last
# line: a crash after the last check can still exit with status 0).
record() {
  cat "$3"
  cat "$3" >>"$results"
  if [ "$2" -ne 0 ] && ! grep -q '^not ok ' "$3"; then
    echo "not ok $1: exited with status $2" | tee -a "$results"
  elif [ -n "${4:-}" ] && ! tr -d '\r' <"$3" | grep -qx "$4"; then
    echo "not ok $1: ended before its last check" | tee -a "$results"
  fi
}

# step NAME COMMAND...: runs a step, its output in $work/NAME.log.
step() {
  name=$1
  shift
  "$@" >"$work/$name.log" 2>"$work/$name.err"
  status=$?
  end=""
  # A wine_host command ends with this line.
  case " $* " in *" $host "*) end="ok $(host_command "$@") ran to its end" ;; esac
  record "$name" "$status" "$work/$name.log" "$end"
}

# host_command ARGS...: the wine_host command among a step's arguments.
host_command() {
  while [ $# -gt 0 ] && [ "$1" != "$host" ]; do shift; done
  printf '%s' "${2:-}"
}

win_path() {
  printf 'Z:%s' "$1"
}

fail() {
  echo "not ok $1" | tee -a "$results"
}

for f in "$dll" "$noinstance_dll" "$host" "$win_build/tests/windows/wave_dispatch_test.exe" \
  "$linux_lib"; do
  [ -f "$f" ] || fail "missing $f"
done
[ -n "$wine" ] || fail "no wine found (tried $wine_candidates)"

if ! grep -q '^not ok ' "$results"; then
  # The PE file itself.
  step pe-file "$python" "$here/check_pe.py" "$dll" "$machine"

  # A first run creates the prefix; audio goes through PulseAudio.
  "$wine" wineboot -i >"$work/wineboot.log" 2>&1
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >>"$work/wineboot.log" 2>&1 ||
    fail "setting Wine's audio driver"

  step library "$wine" "$host" library "$(win_path "$dll")" "$(win_path "$noinstance_dll")"

  # The same inputs through both builds.
  $checks inputs "$work/inputs"
  $checks linux "$linux_lib" "$work/inputs" "$work/linux-out"
  mkdir -p "$work/windows-out"
  step convert "$wine" "$host" convert "$(win_path "$dll")" "$(win_path "$work/inputs")" \
    "$(win_path "$work/windows-out")"
  step compare $checks compare "$work/linux-out" "$work/windows-out"

  # No capture device: a server that does not exist. The old take must survive.
  printf 'an older take' >"$work/nodevice.aiff"
  step record-nodevice env PULSE_SERVER="unix:$work/no-server" "$wine" "$host" record-nodevice \
    "$(win_path "$dll")" "$(win_path "$work/nodevice.aiff")"

  # Serial ports and other devices, still with no capture device. COM1 (and
  # AUX, its alias) is a pseudo-terminal whose other end is held here and
  # never written, so a read of it waits as one of a real port with nothing
  # attached does, and nothing reaches the machine's own serial port.
  "$python" -c 'import os, pty, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(900)' >"$work/pty.name" &
  pty_pid=$!
  tries=0
  until [ -s "$work/pty.name" ] || [ $tries -ge 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if [ -s "$work/pty.name" ] && ln -sfn "$(cat "$work/pty.name")" "$WINEPREFIX/dosdevices/com1"; then
    step devices env PULSE_SERVER="unix:$work/no-server" "$wine" "$host" devices "$(win_path "$dll")" \
      "$(win_path "$work/devices")"
  else
    fail "a pseudo-terminal for COM1"
  fi
  kill "$pty_pid" 2>/dev/null
  pty_pid=""

  # A private PulseAudio server: a null sink whose monitor is the default
  # source, so what is played into the sink is what Wine records.
  socket="$work/pulse.socket"
  mkdir -p "$work/pulse-runtime" "$work/pulse-home"
  HOME="$work/pulse-home" XDG_RUNTIME_DIR="$work/pulse-runtime" pulseaudio -n --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes --system=no \
    --log-target="file:$work/pulse.log" \
    -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
    -L "module-null-sink sink_name=zaiff_tone rate=44100 channels=1" \
    >/dev/null 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER="unix:$socket"
  tries=0
  until pactl info >/dev/null 2>&1 || [ $tries -ge 50 ]; do
    sleep 0.2
    tries=$((tries + 1))
  done
  if pactl set-default-sink zaiff_tone && pactl set-default-source zaiff_tone.monitor; then
    step wave-dispatch "$wine" "$win_build/tests/windows/wave_dispatch_test.exe"
    $checks tone 30 "$tone_hz" |
      pacat --playback --device=zaiff_tone --rate=44100 --channels=1 --format=s16le &
    tone_pid=$!
    sleep 1
    step record "$wine" "$host" record "$(win_path "$dll")" "$(win_path "$work/recording.aiff")" \
      "$record_ms"
    step record-unload "$wine" "$host" record-unload "$(win_path "$dll")" \
      "$(win_path "$work/unloaded.aiff")"
    step record-race "$wine" "$host" record-race "$(win_path "$dll")" \
      "$(win_path "$work/race.aiff")"
    kill "$tone_pid" 2>/dev/null
    tone_pid=""
    step recording-file $checks recording "$work/recording.aiff" "$work/record.log" "$record_ms" \
      "$tone_hz"
  else
    fail "private PulseAudio server (see $work/pulse.log)"
  fi
fi

passed=$(grep -c '^ok ' "$results")
failed=$(grep -c '^not ok ' "$results")
echo "$passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "logs kept in $work"
  exit 1
fi
cleanup
trap - EXIT
rm -rf "$work"
exit 0
