# SPDX-License-Identifier: MIT
# Sourced by the completion tests: make_fake_tool PATH writes a stand-in for
# zorvane-aiff whose `record -l` prints the capture cards, indented under a
# heading, then under another heading the PCM names for -D, each at the
# start of a line with its description (if any) indented below it.
make_fake_tool() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<'TOOL'
#!/bin/sh
[ "$*" = "record -l" ] || exit 2
cat <<'LIST'
Capture hardware:
  card 0: PCH [HDA Intel PCH], device 0: ALC892 Analog [ALC892 Analog] (-D plughw:0,0)
  card 1: USB [USB Audio], device 0: USB Audio [USB Audio] (-D plughw:1,0)

PCM names for -D:
default
    Default ALSA device
hw:CARD=PCH,DEV=0
    HDA Intel PCH, ALC892 Analog
    Direct hardware device without any conversions
plughw:CARD=PCH,DEV=0
    HDA Intel PCH, ALC892 Analog
null
pulse
    PulseAudio Sound Server
LIST
TOOL
  chmod +x "$1"
}
