#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Linux-side halves of the Wine tests (run-wine-tests.sh drives them).

  wine_checks.py inputs DIR               writes the shared WAV inputs
  wine_checks.py linux LIBRARY IN OUT     converts them with the Linux library
  wine_checks.py compare LINUX_OUT WIN_OUT
                                          the two builds' codes and bytes agree
  wine_checks.py recording FILE HOST_OUTPUT MILLISECONDS TONE_HZ
                                          a recording made under Wine is exact
  wine_checks.py tone SECONDS TONE_HZ     raw s16le mono 44.1 kHz on stdout

Checks print "ok NAME" or "not ok NAME: why"; the exit status is 1 when any
check failed.
"""
import ctypes
import math
import os
import random
import struct
import sys

failures = 0


def check(passed, name, why=""):
    global failures
    if passed:
        print(f"ok {name}")
    else:
        failures += 1
        print(f"not ok {name}: {why}")


def wave(rate, samples, declared=None, fmt_extra=b""):
    size = len(samples) if declared is None else declared
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate, 1, 8) + fmt_extra
    return (b"RIFF" + struct.pack("<I", 36 + len(fmt_extra) + len(samples)) + b"WAVEfmt " +
            struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", size) + samples)


def ramp(n):
    return bytes(i & 0xFF for i in range(n))


def inputs(directory):
    noise = random.Random(4).randbytes(300000)
    cases = {
        "rate-11025": wave(11025, ramp(2000)),
        "rate-22050-odd-length": wave(22050, ramp(101)),
        "rate-8000-declares-44100": wave(8000, noise[:777]),
        "long-crosses-stream-buffers": wave(44100, noise),
        "header-only": wave(11025, b""),
        "size-field-larger-than-data": wave(11025, ramp(300), declared=5000),
        "trailing-chunk-carried-over": wave(22050, ramp(500)) + b"LIST\x04\x00\x00\x00abcd",
        "extended-format-chunk": wave(11025, ramp(250), fmt_extra=b"\x00\x00"),
        "too-short": wave(11025, b"")[:43],
        "empty": b"",
        "wide-name-\u00e9t\u00e9-\u4e2d": wave(11025, ramp(640)),
    }
    os.makedirs(directory, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(directory, name + ".wav"), "wb") as f:
            f.write(data)


def utf16(path):
    return ctypes.create_string_buffer((path + "\0").encode("utf-16-le"))


def linux(library, source_dir, out_dir):
    lib = ctypes.CDLL(library)
    lib.Wave2Aiff.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.Wave2Aiff.restype = ctypes.c_int32
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name in sorted(os.listdir(source_dir)):
        if not name.endswith(".wav"):
            continue
        stem = name[:-4]
        code = lib.Wave2Aiff(utf16(os.path.join(source_dir, name)),
                             utf16(os.path.join(out_dir, stem + ".aiff")))
        lines.append(f"{stem} {code}\n")
    with open(os.path.join(out_dir, "codes.txt"), "w", encoding="utf-8") as f:
        f.writelines(lines)


def read_codes(directory):
    with open(os.path.join(directory, "codes.txt"), encoding="utf-8") as f:
        return dict(line.split() for line in f if line.strip())


def compare(linux_out, win_out):
    ours, theirs = read_codes(linux_out), read_codes(win_out)
    check(sorted(ours) == sorted(theirs) and ours, "both builds converted the same inputs",
          f"{sorted(ours)} vs {sorted(theirs)}")
    for stem in sorted(ours):
        code = theirs.get(stem)
        check(code == ours[stem], f"{stem}: same result", f"Windows {code}, Linux {ours[stem]}")
        a, b = (os.path.join(d, stem + ".aiff") for d in (linux_out, win_out))
        if not os.path.exists(a):
            check(not os.path.exists(b), f"{stem}: no output on either side", "Windows wrote one")
            continue
        with open(a, "rb") as f:
            want = f.read()
        got = open(b, "rb").read() if os.path.exists(b) else None
        check(got == want, f"{stem}: same bytes",
              "missing" if got is None else f"{len(got)} bytes vs {len(want)}")


def aiff_header(sample_bytes, frames, bits, rate_bytes):
    return (b"FORM" + struct.pack(">I", 46 + sample_bytes) + b"AIFF" + b"COMM" +
            struct.pack(">IHIH", 18, 1, frames, bits) + rate_bytes + b"SSND" +
            struct.pack(">III", 8 + sample_bytes, 0, 0))


RATE_11025 = bytes.fromhex("400CAC44000000000000")


def goertzel(samples, rate, hz):
    """Relative power of one frequency in samples."""
    w = 2 * math.pi * hz / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / len(samples)


def host_results(host_output):
    """The start and stop results the Wine host printed."""
    with open(host_output) as f:
        values = dict(line.split() for line in f if line.startswith(("start ", "stop ")))
    return int(values.get("start", -1)), int(values.get("stop", -1))


def recording(path, host_output, milliseconds, tone_hz):
    start, stop = host_results(host_output)
    check(start == 999, "start returned 999", f"got {start}")
    data = open(path, "rb").read()
    check(len(data) == 54 + 11025 * stop, "stop returned the whole seconds in the file",
          f"stop {stop}, file {len(data)} bytes")
    # A partial last second is dropped, and capture starts some time after
    # AIFFRecorderStart returns (Wine's PulseAudio driver takes about 1.6 s
    # here): a 4.7 s recording holds 4 seconds, or fewer by up to two.
    whole = milliseconds // 1000
    check(whole - 2 <= stop <= whole, f"about {whole} seconds recorded", f"got {stop}")
    want = aiff_header(11025 * stop, 11025 * stop, 8, RATE_11025)
    check(data[:54] == want, "final header exact", f"{data[:54].hex()} vs {want.hex()}")
    samples = [b - 256 if b > 127 else b for b in data[54:]]
    # The last whole second lies well inside the tone.
    second = samples[-11025:] if stop > 0 else []
    loud = max((abs(x) for x in second), default=0)
    check(loud >= 16, "the samples are not silence", f"peak {loud}")
    if loud:
        crossings = sum(1 for a, b in zip(second, second[1:]) if (a < 0) != (b < 0))
        check(abs(crossings - 2 * tone_hz) <= 0.03 * 2 * tone_hz,
              f"zero crossings match {tone_hz} Hz", f"{crossings} in one second")
        power = goertzel(second, 11025, tone_hz)
        others = [goertzel(second, 11025, f) for f in (tone_hz / 2, tone_hz * 1.5, tone_hz * 2)]
        check(power > 50 * max(others), f"the spectrum peaks at {tone_hz} Hz",
              f"{power:.3g} vs {max(others):.3g}")


def tone(seconds, hz):
    rate = 44100
    out = bytearray()
    for i in range(int(seconds * rate)):
        out += struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate)))
    try:
        sys.stdout.buffer.write(out)
    except BrokenPipeError:
        pass  # the player is stopped once the recording has what it needs


def main(argv):
    command, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if command == "inputs" and len(args) == 1:
        inputs(*args)
    elif command == "linux" and len(args) == 3:
        linux(*args)
    elif command == "compare" and len(args) == 2:
        compare(*args)
    elif command == "recording" and len(args) == 4:
        recording(args[0], args[1], int(args[2]), float(args[3]))
    elif command == "tone" and len(args) == 2:
        tone(float(args[0]), float(args[1]))
    else:
        sys.exit(__doc__)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
