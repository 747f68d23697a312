#!/usr/bin/env python3
"""Whole-program figures for run.sh: conversion time against dd and the
peers, peak memory, and the recorder's CPU time against arecord.

Every command of a table is run in turn within one round (A B C ... A B C
...), a warm-up round first, so that a change in the machine's load falls on
all of them alike; the figure shown is the median of the timed rounds. Each
output is checked to hold the same sample bytes as ours, and ours to hold
every source byte with its top bit inverted.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
CHUNK = 4 * MIB


def write_wav(path, data_bytes):
    """A canonical 44-byte header and data_bytes of 8-bit mono samples that
    take every byte value, in a pattern that does not repeat within 1 MiB."""
    header = (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, 11025, 11025, 1, 8) + b"data" +
              struct.pack("<I", data_bytes))
    pattern = random.Random(5).randbytes(MIB)
    with open(path, "wb") as f:
        f.write(header)
        left = data_bytes
        while left > 0:
            f.write(pattern[:min(left, MIB)])
            left -= MIB


def aiff_samples(path):
    """(offset, count) of the sample bytes in an AIFF file with one 8-bit
    channel; raises ValueError for anything else."""
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) != 12 or head[:4] != b"FORM" or head[8:] != b"AIFF":
            raise ValueError("not a FORM/AIFF file")
        at = 12
        comm = None
        while True:
            f.seek(at)
            chunk = f.read(8)
            if len(chunk) < 8:
                raise ValueError("no SSND chunk")
            cid, size = chunk[:4], struct.unpack(">I", chunk[4:])[0]
            if cid == b"COMM":
                channels, _, bits = struct.unpack(">HIH", f.read(8))
                comm = (channels, bits)
            elif cid == b"SSND":
                if comm != (1, 8):
                    raise ValueError("not 8-bit mono: %r" % (comm,))
                offset = struct.unpack(">I", f.read(4))[0]
                start = at + 16 + offset
                count = min(size - 8 - offset, os.path.getsize(path) - start)
                return start, count
            at += 8 + size + (size & 1)


def same_bytes(path_a, start_a, path_b, start_b, count, transform=None):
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


FLIP = bytes(i ^ 0x80 for i in range(256))


class Tool:
    def __init__(self, name, argv, suffix, kind):
        self.name, self.argv, self.suffix, self.kind = name, argv, suffix, kind

    def command(self, src, dst):
        return [a.replace("{src}", src).replace("{dst}", dst) for a in self.argv]


def tools(cli):
    return [
        Tool("zorvane-aiff convert", [cli, "convert", "{src}", "{dst}"], ".aiff", "ours"),
        Tool("dd bs=1M (floor)", ["dd", "if={src}", "of={dst}", "bs=1M", "status=none"], ".wav",
             "floor"),
        Tool("sndfile-convert -pcms8", ["sndfile-convert", "-pcms8", "{src}", "{dst}"], ".aiff",
             "peer"),
        Tool("sox -e signed-integer -b 8",
             ["sox", "{src}", "-e", "signed-integer", "-b", "8", "{dst}"], ".aiff", "peer"),
        Tool("ffmpeg -c:a pcm_s8", ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", "{src}",
                                    "-c:a", "pcm_s8", "{dst}"], ".aiff", "peer"),
    ]


def run(argv, stdout=subprocess.DEVNULL):
    """Runs argv; returns (wall seconds, user+sys seconds, peak RSS KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (" ".join(argv), proc.returncode, err.strip()))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def check_output(tool, src, dst, ours, data_bytes):
    """Raises unless dst holds the samples it should."""
    if tool.kind == "floor":
        if os.path.getsize(dst) != os.path.getsize(src) or not same_bytes(src, 0, dst, 0,
                                                                         os.path.getsize(src)):
            raise RuntimeError("%s: the copy differs from the source" % tool.name)
        return
    start, count = aiff_samples(dst)
    if count != data_bytes:
        raise RuntimeError("%s: %d samples, expected %d" % (tool.name, count, data_bytes))
    if tool.kind == "ours":
        ok = same_bytes(src, 44, dst, start, count, FLIP)
    else:
        ours_start, _ = aiff_samples(ours)
        ok = same_bytes(ours, ours_start, dst, start, count)
    if not ok:
        raise RuntimeError("%s: samples differ from %s" % (tool.name, "the source" if
                                                           tool.kind == "ours" else "ours"))


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def convert_table(tool_list, work, sizes_mib, rounds):
    """{size: {tool name: [wall seconds]}}, every output checked."""
    results = {}
    for mib in sizes_mib:
        src = os.path.join(work, "src-%dM.wav" % mib)
        write_wav(src, mib * MIB)
        ours = os.path.join(work, "ours-%dM.aiff" % mib)
        times = {t.name: [] for t in tool_list}
        for r in range(rounds + 1):  # round 0 warms up caches and is not counted
            for tool in tool_list:
                dst = ours if tool.kind == "ours" else os.path.join(work, "out" + tool.suffix)
                remove(dst)
                wall, _, _ = run(tool.command(src, dst))
                check_output(tool, src, dst, ours, mib * MIB)
                if tool.kind != "ours":
                    remove(dst)
                if r > 0:
                    times[tool.name].append(wall)
        results[mib] = times
        sys.stderr.write("  %d MiB: %d rounds done\n" % (mib, rounds))
    return results


def gnu_time_peak(argv, work):
    """Peak resident set in KiB, as /usr/bin/time -v reports it."""
    report = os.path.join(work, "time-v.txt")
    run(["/usr/bin/time", "-v", "-o", report] + argv)
    with open(report) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    raise RuntimeError("no peak memory in /usr/bin/time -v output")


def memory_table(tool_list, work, sizes_mib, empty, rounds=3):
    """{size: {tool name: median peak KiB}}, plus the empty program's."""
    peaks = {}
    for mib in sizes_mib:
        src = os.path.join(work, "src-%dM.wav" % mib)
        if not os.path.exists(src):
            write_wav(src, mib * MIB)
        got = {t.name: [] for t in tool_list}
        got["empty C program"] = []
        for _ in range(rounds):
            for tool in tool_list:
                dst = os.path.join(work, "mem" + tool.suffix)
                remove(dst)
                got[tool.name].append(gnu_time_peak(tool.command(src, dst), work))
                remove(dst)
            got["empty C program"].append(gnu_time_peak([empty], work))
        peaks[mib] = {k: statistics.median(v) for k, v in got.items()}
    return peaks


def goal(ok, text):
    print("GOAL %s: %s" % ("PASS" if ok else "FAIL", text))
    return ok


def print_convert(results, tool_list):
    print("\nConverting an 8-bit mono WAV in the page cache: median wall time of %d rounds" %
          len(next(iter(results[min(results)].values()))))
    print("%-28s %8s %10s %9s %10s %9s" % ("command", "size", "median ms", "min ms", "ns/byte",
                                           "x dd"))
    for mib, times in results.items():
        floor = statistics.median(times[tool_list[1].name])
        for tool in tool_list:
            t = statistics.median(times[tool.name])
            print("%-28s %5d MiB %10.1f %9.1f %10.3f %9.2f" %
                  (tool.name, mib, t * 1e3, min(times[tool.name]) * 1e3, t * 1e9 / (mib * MIB),
                   t / floor))
        print()


def convert_goals(results, tool_list):
    ok = True
    mib = max(results)
    times = {k: statistics.median(v) for k, v in results[mib].items()}
    ours, floor = times[tool_list[0].name], times[tool_list[1].name]
    peers = [t for t in tool_list if t.kind == "peer"]
    fastest = min(peers, key=lambda t: times[t.name])
    ok &= goal(ours <= 1.25 * floor,
               "converter at %d MiB %.1f ms = %.2f x dd (%.1f ms), goal <= 1.25 x" %
               (mib, ours * 1e3, ours / floor, floor * 1e3))
    ok &= goal(ours <= 0.5 * times[fastest.name],
               "converter at %d MiB = %.2f x the fastest peer, %s (%.1f ms), goal <= 0.5 x" %
               (mib, ours / times[fastest.name], fastest.name, times[fastest.name] * 1e3))
    return ok


def print_memory(peaks, tool_list):
    print("Peak resident memory (/usr/bin/time -v, median of 3), KiB")
    sizes = sorted(peaks)
    print("%-28s" % "command" + "".join("%12s" % ("%d MiB" % m) for m in sizes))
    for name in [t.name for t in tool_list] + ["empty C program"]:
        print("%-28s" % name + "".join("%12d" % peaks[m][name] for m in sizes))
    print()


def memory_goals(peaks, tool_list):
    ours = tool_list[0].name
    small, large = min(peaks), max(peaks)
    grow = peaks[large][ours] - peaks[small][ours]
    above = max(peaks[m][ours] - peaks[m]["empty C program"] for m in peaks)
    ok = goal(abs(grow) <= 1024, "converter peak memory %d KiB at %d MiB, %d KiB at %d MiB: "
              "differs by %d KiB, goal <= 1024" % (peaks[small][ours], small, peaks[large][ours],
                                                    large, grow))
    ok &= goal(above < 4096, "converter peak memory at most %d KiB above the empty C program's, "
               "goal < 4096" % above)
    return ok


def start_pulse(work):
    """A private PulseAudio server with a null sink at 11,025 Hz, 8-bit mono,
    and an ALSA PCM "zbench" on its monitor: a capture device that runs in
    real time on any machine, with nothing for either recorder to convert.
    Returns (server, environment for the recorders)."""
    home = os.path.join(work, "pulse-home")
    os.makedirs(home, exist_ok=True)
    socket = os.path.join(home, "native")
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm.zbench { type pulse server "unix:%s" device "zbench.monitor" }\n' % socket)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, PULSE_RUNTIME_PATH=home,
               PULSE_SERVER="unix:" + socket)
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
         "--system=false", "--log-target=file:" + os.path.join(work, "pulse.log"),
         "-L", "module-null-sink sink_name=zbench rate=11025 format=u8 channels=1",
         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(socket):
            break
        time.sleep(0.1)
    # A new sink's monitor takes a while before it delivers sound; one
    # short recording waits for that, so the timed ones start at once.
    subprocess.run(["arecord", "-q", "-D", "zbench", "-f", "U8", "-c", "1", "-r", "11025",
                    "-d", "1", "-t", "raw", "/dev/null"], env=env, check=True, timeout=60)
    return server, env


OURS_REC = "zorvane-aiff record"
ARECORD = "arecord -f U8 -c 1 -r 11025"


def record_table(cli, work, seconds, pairs):
    """pairs of each recorder at once, all from the same device for the same
    seconds: {name: [(user+sys seconds, output bytes)]}."""
    server, env = start_pulse(work)
    try:
        jobs = []
        for i in range(pairs):
            ours = os.path.join(work, "rec%d.aiff" % i)
            theirs = os.path.join(work, "rec%d.wav" % i)
            jobs.append((OURS_REC, ours, [cli, "record", ours, "--seconds", str(seconds),
                                          "-D", "zbench"]))
            jobs.append((ARECORD, theirs, ["arecord", "-q", "-D", "zbench", "-f", "U8", "-c", "1",
                                           "-r", "11025", "-t", "wav", "-d", str(seconds),
                                           theirs]))
        procs = [(name, path, subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE))
                 for name, path, argv in jobs]
        out = {OURS_REC: [], ARECORD: []}
        for name, path, proc in procs:
            _, status, usage = os.wait4(proc.pid, 0)
            err = proc.stderr.read().decode(errors="replace").strip()
            proc.stderr.close()
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError("%s failed: %s" % (name, err))
            out[name].append((usage.ru_utime + usage.ru_stime, os.path.getsize(path)))
        return out
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


def print_record(rec, seconds):
    pairs = len(rec[OURS_REC])
    print("Recording %d s from a private PulseAudio null sink's monitor: %d of each recorder at "
          "once, CPU time (user+sys) of each process" % (seconds, pairs))
    print("%-28s %12s %10s %10s %12s" % ("command", "median CPU s", "min", "max", "file bytes"))
    for name, runs in rec.items():
        cpu = [r[0] for r in runs]
        print("%-28s %12.3f %10.3f %10.3f %12d" % (name, statistics.median(cpu), min(cpu),
                                                 max(cpu), runs[0][1]))
    print()
    expected = 54 + seconds * 11025
    sizes_ok = all(r[1] == expected for r in rec[OURS_REC])
    ours = statistics.median([r[0] for r in rec[OURS_REC]])
    theirs = statistics.median([r[0] for r in rec[ARECORD]])
    ok = goal(sizes_ok, "every recording holds %d whole seconds (%d bytes)" % (seconds, expected))
    ok &= goal(ours <= theirs, "recorder CPU %.3f s = %.2f x arecord's %.3f s, goal <= 1.0 x" %
               (ours, ours / theirs if theirs else float("inf"), theirs))
    return ok


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cli", required=True)
    p.add_argument("--empty", required=True, help="the empty C program")
    p.add_argument("--dir", help="where the files go (default: a new folder in /dev/shm)")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--sizes", default="1,16,256", help="MiB, comma-separated")
    p.add_argument("--record-seconds", type=int, default=60, help="0 skips the recorder")
    p.add_argument("--record-pairs", type=int, default=5,
                   help="recordings of each kind made at once")
    args = p.parse_args()
    if args.rounds < 5:
        p.error("--rounds must be at least 5")

    base = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = tempfile.mkdtemp(prefix="zaiff-bench-", dir=base)
    sizes = [int(s) for s in args.sizes.split(",")]
    tool_list = tools(args.cli)
    ok = True
    try:
        sys.stderr.write("converting (%s) in %s\n" % (", ".join("%d MiB" % m for m in sizes),
                                                      work))
        results = convert_table(tool_list, work, sizes, args.rounds)
        print_convert(results, tool_list)
        ok &= convert_goals(results, tool_list)
        print()
        mem_sizes = sorted({min(sizes), max(sizes)})
        peaks = memory_table(tool_list, work, mem_sizes, args.empty)
        print_memory(peaks, tool_list)
        ok &= memory_goals(peaks, tool_list)
        print()
        if args.record_seconds > 0:
            sys.stderr.write("recording %d s\n" % args.record_seconds)
            ok &= print_record(record_table(args.cli, work, args.record_seconds,
                                            args.record_pairs), args.record_seconds)
        else:
            print("recorder skipped (--no-record)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
