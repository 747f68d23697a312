#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How late a recording starts: zorvane-aiff record beside arecord, from the
same device, a private PulseAudio null sink's monitor playing noise that
never repeats.

For each try three figures, all counted from the moment the command is
started (just before its fork and exec):

- sound: how far into the signal, in time, the first sample of the file
  lies: the sound a recording misses at its start. The file's first bytes
  are found in the played signal, and the signal's position is turned into
  time by a calibration: a low-latency reader (parec) alone on the monitor,
  before the tries and again after them (the two must agree, or the player
  fell behind and the figures are void).
- data: when the file first holds a captured frame (its size passes the
  header), looked at every millisecond. Ours appends whole seconds only, so
  its figure is a second more than the sound's at the least.
- meter (ours only, run on a pseudo-terminal): when its status line first
  shows a level.

The recorders run one at a time, taking turns, with nothing else reading
the monitor, under two conditions of the sink (see CONDITIONS). Prints the
tables (min, median, max) and GOAL lines; exits 1 when a goal fails.

  bench/record_start.py --cli build-bench/stage/bin/zorvane-aiff [--tries 10] [--only steady]
"""

import argparse
import os
import pty
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import goal
from measure import start_pulse

RATE = 11025
AIFF_HEADER = 54
MATCH = 64  # bytes of the file looked for in the signal: unique in random noise


def calibrate(env, played, seconds=2.0):
    """The monotonic time at which the signal's position 0 sounded, from a
    low-latency reader: min(arrival - position / RATE) over its reads."""
    reader = subprocess.Popen(
        ["parec", "--raw", "--format=u8", "--rate=%d" % RATE, "--channels=1",
         "--device=zbench.monitor", "--latency-msec=5"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    reads = []
    data = bytearray()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        chunk = os.read(reader.stdout.fileno(), 4096)
        if not chunk:
            break
        data += chunk
        reads.append((time.monotonic(), len(data)))
    reader.terminate()
    reader.wait()
    # The monitor gives silence until the player's first sound; the
    # calibration needs the signal itself.
    probe = len(data) // 2
    at = played.find(bytes(data[probe:probe + MATCH]))
    if at < 0:
        raise RuntimeError("the monitor's sound is not the signal played")
    first = at - probe  # the signal's position of the reader's byte 0
    return min(t - (first + n) / RATE for t, n in reads)


def first_data_time(path, header, done, out):
    """Looks at path's size every millisecond until it passes header."""
    while not done.is_set():
        try:
            if os.path.getsize(path) > header:
                out.append(time.monotonic())
                return
        except FileNotFoundError:
            pass
        time.sleep(0.001)


# A status line whose meter shows a level: a peak in dBFS, not "- dBFS".
LEVEL = re.compile(rb"\] +(-inf|-?[0-9]+\.[0-9]) dBFS")


def first_level_time(master, out):
    """Reads the terminal until it closes; out gets the time its text first
    showed a level."""
    text = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            return
        if not chunk:
            return
        text += chunk
        if not out and LEVEL.search(text):
            out.append(time.monotonic())


def one_try(argv, path, header, env, played, zero, terminal):
    """(sound, data, level) of one recording; level is NaN off a terminal."""
    done = threading.Event()
    seen = []
    watcher = threading.Thread(target=first_data_time, args=(path, header, done, seen))
    watcher.start()
    master = slave = None
    heard = []
    if terminal:
        master, slave = pty.openpty()
        listener = threading.Thread(target=first_level_time, args=(master, heard))
        listener.start()
    started = time.monotonic()
    proc = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL,
                          stderr=slave if terminal else subprocess.PIPE, timeout=60)
    done.set()
    watcher.join()
    if terminal:
        os.close(slave)
        listener.join()
        os.close(master)
    if proc.returncode != 0:
        err = proc.stderr.decode(errors="replace") if proc.stderr else ""
        raise RuntimeError("%s failed (exit %d) %s" % (argv[0], proc.returncode, err))
    with open(path, "rb") as f:
        samples = f.read()[header:]
    if header == AIFF_HEADER:
        samples = bytes(b ^ 0x80 for b in samples[:MATCH])  # AIFF's signed samples
    at = played.find(samples[:MATCH])
    if at < 0:
        raise RuntimeError("%s: the file's first samples are not in the signal" % argv[0])
    os.remove(path)
    sound = zero + at / RATE - started
    data = seen[0] - started if seen else float("nan")
    level = heard[0] - started if heard else float("nan")
    return sound, data, level


def row(name, values):
    return "%-25s %8.3f %8.3f %8.3f   %s" % (name, min(values), statistics.median(values),
                                          max(values), " ".join("%.2f" % v for v in values))


CONDITIONS = (
    # A sink that renders 20 ms at a time, as a sound card delivers; the
    # tries follow each other at once.
    ("steady", ["--latency-msec=20"], 0.0),
    # pacat's default latency of 2 s, and the sink left without a reader
    # for a second before each try: the null sink then renders up to that
    # far ahead, into a monitor nobody reads, and a new reader's first
    # sound is that far off, whichever program it is.
    ("idle", [], 1.0),
)


def measure(env, work, args, latency, gap):
    """{recorder: [(sound, data)]} for one condition of the sink."""
    seconds = 30 + args.tries * 2 * (args.seconds + 4 + gap)
    played = random.Random(7).randbytes(int(seconds) * RATE)
    signal_path = os.path.join(work, "signal.raw")
    with open(signal_path, "wb") as f:
        f.write(played)
    player = subprocess.Popen(
        ["pacat", "--playback", "--raw", "--format=u8", "--rate=%d" % RATE, "--channels=1",
         "--device=zbench"] + latency + [signal_path], env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        zero = calibrate(env, played)
        ours_path = os.path.join(work, "take.aiff")
        theirs_path = os.path.join(work, "take.raw")
        # On a terminal, so that its meter can be watched.
        ours = [args.cli, "record", "-d", str(args.seconds), "-D", "zbench", ours_path]
        theirs = ["arecord", "-q", "-D", "zbench", "-f", "U8", "-c", "1", "-r", str(RATE),
                  "-t", "raw", "-d", str(args.seconds), theirs_path]
        results = {"zorvane-aiff record": [], "arecord": []}
        for i in range(args.tries):
            # Each goes first in turn, so neither always follows the other.
            order = [(ours, ours_path, AIFF_HEADER, "zorvane-aiff record", True),
                     (theirs, theirs_path, 0, "arecord", False)]
            for argv, path, header, name, terminal in order[i % 2:] + order[:i % 2]:
                time.sleep(gap)
                results[name].append(one_try(argv, path, header, env, played, zero, terminal))
        drift = calibrate(env, played) - zero
    finally:
        player.send_signal(signal.SIGTERM)
        player.wait()
    return results, drift


def report(name, results, drift, args):
    print("Recording start, sink %s: %d tries of %d s each from a private PulseAudio null sink's "
          "monitor, seconds from the command's start" % (name, args.tries, args.seconds))
    print("%-25s %8s %8s %8s   %s" % ("", "min", "median", "max", "each try"))
    for what, index in (("first sound in the file", 0), ("first frame in the file", 1)):
        print(what + ":")
        for recorder, runs in results.items():
            print(row("  " + recorder, [r[index] for r in runs]))
    print("first level on the meter:")
    meter = [r[2] for r in results["zorvane-aiff record"]]
    print(row("  zorvane-aiff record", meter))
    print()
    ours = [r[0] for r in results["zorvane-aiff record"]]
    theirs = [r[0] for r in results["arecord"]]
    ok = goal(abs(drift) < 0.02, "%s: the player kept time: calibrations %.1f ms apart, goal < "
              "20 ms" % (name, drift * 1000))
    ok &= goal(max(ours) <= max(theirs) + 0.1,
               "%s: latest first sound %.3f s against arecord's %.3f s, goal <= arecord's + 0.1 s"
               % (name, max(ours), max(theirs)))
    ok &= goal(statistics.median(ours) <= statistics.median(theirs) + 0.05,
               "%s: median first sound %.3f s against arecord's %.3f s, goal <= arecord's + "
               "0.05 s" % (name, statistics.median(ours), statistics.median(theirs)))
    ours_data = statistics.median([r[1] for r in results["zorvane-aiff record"]])
    theirs_data = statistics.median([r[1] for r in results["arecord"]])
    ok &= goal(ours_data <= theirs_data + 1.0,
               "%s: median first frame in the file %.3f s against arecord's %.3f s, goal <= "
               "arecord's + the 1 s of a whole second" % (name, ours_data, theirs_data))
    ours_sound = statistics.median(ours)
    ok &= goal(all(m == m for m in meter) and statistics.median(meter) <= ours_sound + 0.5,
               "%s: median first level on the meter %.3f s, first sound at %.3f s, goal <= "
               "first sound + 0.5 s" % (name, statistics.median(meter), ours_sound))
    return ok


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cli", required=True)
    p.add_argument("--tries", type=int, default=10)
    p.add_argument("--seconds", type=int, default=2, help="the length of each recording")
    p.add_argument("--dir", help="where the files go (default: a new folder in /dev/shm)")
    p.add_argument("--only", choices=[c[0] for c in CONDITIONS], help="one condition of the sink")
    args = p.parse_args()
    for tool in ("arecord", "pacat", "parec", "pulseaudio"):
        if not shutil.which(tool):
            p.error("%s is missing; run scripts/install-deps.sh --bench" % tool)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    base = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = tempfile.mkdtemp(prefix="zaiff-recstart-", dir=base)
    server = None
    measured = []
    try:
        server, env = start_pulse(work)
        for name, latency, gap in CONDITIONS:
            if args.only in (None, name):
                measured.append((name,) + measure(env, work, args, latency, gap))
    finally:
        if server:
            server.send_signal(signal.SIGTERM)
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    ok = True
    for name, results, drift in measured:
        ok &= report(name, results, drift, args)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
