# SPDX-License-Identifier: MIT
# Sourced by the completion tests: make_fake_tool PATH writes a stand-in for
# zorvane-aiff whose `record -l` prints a card list, then the PCM names for
# -D, each at the start of a line with its description (if any) indented.
make_fake_tool() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<'TOOL'
#!/bin/sh
[ "$*" = "record -l" ] || exit 2
cat <<'LIST'
**** List of CAPTURE Hardware Devices ****
card 0: PCH [HDA Intel PCH], device 0: ALC892 Analog [ALC892 Analog]
  Subdevices: 1/1
  Subdevice #0: subdevice #0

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
