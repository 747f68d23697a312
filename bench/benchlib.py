# SPDX-License-Identifier: MIT
"""What the tables of measure.py share: making WAV files, running a command
and timing it, checking an output's samples, and the GOAL lines."""

import os
import random
import struct
import subprocess
import tempfile
import time

MIB = 1 << 20
CHUNK = 4 * MIB
WAV_HEADER_BYTES = 44
FLIP = bytes(i ^ 0x80 for i in range(256))
# Every byte value, in a pattern that does not repeat within 1 MiB; files
# take their samples from it at different offsets.
PATTERN = random.Random(5).randbytes(MIB)


def wav_header(data_bytes, rate=11025):
    """The canonical 44-byte header of an 8-bit mono PCM file."""
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate, 1, 8) + b"data" +
            struct.pack("<I", data_bytes))


def write_wav(path, data_bytes, offset=0):
    """A WAV file of data_bytes samples taken from PATTERN from offset on
    (wrapping round at its end)."""
    with open(path, "wb") as f:
        f.write(wav_header(data_bytes))
        at, left = offset % MIB, data_bytes
        while left > 0:
            n = min(left, MIB - at)
            f.write(PATTERN[at:at + n])
            left -= n
            at = 0


def aiff_samples(path):
    """(offset, count) of the sample bytes in an AIFF file with one 8-bit
    channel; raises ValueError for anything else."""
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) != 12 or head[:4] != b"FORM" or head[8:] != b"AIFF":
            raise ValueError("%s: not a FORM/AIFF file" % path)
        at = 12
        comm = None
        while True:
            f.seek(at)
            chunk = f.read(8)
            if len(chunk) < 8:
                raise ValueError("%s: no SSND chunk" % path)
            cid, size = chunk[:4], struct.unpack(">I", chunk[4:])[0]
            if cid == b"COMM":
                channels, _, bits = struct.unpack(">HIH", f.read(8))
                comm = (channels, bits)
            elif cid == b"SSND":
                if comm != (1, 8):
                    raise ValueError("%s: not 8-bit mono: %r" % (path, comm))
                offset = struct.unpack(">I", f.read(4))[0]
                start = at + 16 + offset
                count = min(size - 8 - offset, os.path.getsize(path) - start)
                return start, count
            at += 8 + size + (size & 1)


def same_bytes(path_a, start_a, path_b, start_b, count, transform=None):
    """True when count bytes of path_a from start_a, passed through
    transform, equal those of path_b from start_b."""
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        a.seek(start_a)
        b.seek(start_b)
        while count > 0:
            n = min(count, CHUNK)
            x, y = a.read(n), b.read(n)
            if transform:
                x = x.translate(transform)
            if len(x) != n or x != y:
                return False
            count -= n
    return True


def converted(src, dst, what):
    """Raises unless dst is an 8-bit mono AIFF file whose samples are every
    byte of src after its 44-byte header, top bit inverted."""
    start, count = aiff_samples(dst)
    expected = os.path.getsize(src) - WAV_HEADER_BYTES
    if count != expected:
        raise RuntimeError("%s: %s holds %d samples, expected %d" % (what, dst, count, expected))
    if not same_bytes(src, WAV_HEADER_BYTES, dst, start, count, FLIP):
        raise RuntimeError("%s: the samples of %s differ from %s's" % (what, dst, src))


def aiff_header(data_bytes, rate=11025):
    """The 54 bytes that open the converter's AIFF file of data_bytes 8-bit
    mono samples at 11,025 Hz (COMM's rate: 80-bit extended 11,025)."""
    assert rate == 11025
    return (b"FORM" + struct.pack(">I", data_bytes + 46) + b"AIFFCOMM" +
            struct.pack(">IHIH", 18, 1, data_bytes, 8) + b"\x40\x0c\xac\x44" + bytes(6) +
            b"SSND" + struct.pack(">III", data_bytes + 8, 0, 0))


def exact_aiff(src, dst, what):
    """Raises unless dst is exactly the converter's AIFF file of src: its
    54-byte header, then every byte of src after its 44-byte header with the
    top bit inverted, and nothing more."""
    data_bytes = os.path.getsize(src) - WAV_HEADER_BYTES
    with open(dst, "rb") as f:
        head = f.read(len(aiff_header(0)))
    if head != aiff_header(data_bytes):
        raise RuntimeError("%s: %s does not start with the expected header" % (what, dst))
    if os.path.getsize(dst) != len(head) + data_bytes:
        raise RuntimeError("%s: %s is %d bytes, expected %d" %
                           (what, dst, os.path.getsize(dst), len(head) + data_bytes))
    if not same_bytes(src, WAV_HEADER_BYTES, dst, len(head), data_bytes, FLIP):
        raise RuntimeError("%s: the samples of %s differ from %s's" % (what, dst, src))


def parse_sizes(text):
    """Sizes in bytes from "12k,1,16,256": a number is MiB, with k KiB."""
    sizes = []
    for item in text.split(","):
        item = item.strip().lower()
        sizes.append(int(item[:-1]) * 1024 if item.endswith("k") else int(item) * MIB)
    return sizes


def size_label(size):
    return "%d MiB" % (size // MIB) if size % MIB == 0 else "%d KiB" % (size // 1024)


def copied(src, dst, what):
    """Raises unless dst holds exactly the bytes of src."""
    size = os.path.getsize(src)
    if os.path.getsize(dst) != size or not same_bytes(src, 0, dst, 0, size):
        raise RuntimeError("%s: %s differs from %s" % (what, dst, src))


def run(argv, cwd=None):
    """Runs argv; returns (wall seconds, user+sys seconds, peak RSS KiB).
    Its stderr goes to a file, so a command that says much cannot stall on
    a full pipe while it is timed."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, cwd=cwd)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            err.seek(0)
            text = err.read(4000).decode(errors="replace").strip()
            raise RuntimeError("%s exited %d: %s" % (" ".join(argv[:6]), code, text))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def gnu_time_peak(argv, work, cwd=None):
    """Peak resident set in KiB, as /usr/bin/time -v reports it."""
    report = os.path.join(work, "time-v.txt")
    run(["/usr/bin/time", "-v", "-o", report] + argv, cwd=cwd)
    with open(report) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    raise RuntimeError("no peak memory in /usr/bin/time -v output")


def settle(path):
    """Writes back what earlier runs left dirty on path's file system and
    gives the system a moment for the work a removal leaves behind (freeing
    pages, inodes), so that no run pays for the one before it."""
    subprocess.run(["sync", "-f", path], check=True)
    time.sleep(0.05)


def rotated(items, r):
    """items with the r-th one first: across rounds every command takes
    every place in the order, so none is always the one after the
    removal of a large file."""
    k = r % len(items)
    return items[k:] + items[:k]


def goal(ok, text):
    print("GOAL %s: %s" % ("PASS" if ok else "FAIL", text))
    return ok


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
