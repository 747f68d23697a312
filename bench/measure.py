#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-program figures for run.sh: conversion time against dd, the floor
programs and the peers on each file system given, a batch of small files
against cp -r, the batch floor and the peers, peak memory, and the
recorder's CPU time against arecord. With --runs N the whole measurement is
made N times, --gap minutes apart, and the spread of every ratio printed.

Every command of a table is run in turn within one round, a warm-up round
first, so that a change in the machine's load falls on all of them alike,
and the order turns by one each round (A B C, B C A, C A B ...), so that no
command always runs right after another's large file was removed; the
figure shown is the median of the timed rounds. Each
output is checked to hold every source byte from offset 44 on with its top
bit inverted (a copy: every byte as it was); the converter's and the
floors' outputs must be exactly the expected AIFF file, header included.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import batch
from benchlib import (MIB, converted, copied, exact_aiff, gnu_time_peak, goal, remove, rotated, run, settle,
                      parse_sizes, size_label, write_wav)


class Tool:
    def __init__(self, name, argv, suffix, kind):
        self.name, self.argv, self.suffix, self.kind = name, argv, suffix, kind

    def command(self, src, dst):
        return [a.replace("{src}", src).replace("{dst}", dst) for a in self.argv]


FLOOR = "floor program"
FLOOR_RESERVED = "floor program -r (fallocate)"


def tools(cli, floor):
    return [
        Tool("zorvane-aiff convert", [cli, "convert", "{src}", "{dst}"], ".aiff", "ours"),
        Tool("dd bs=1M", ["dd", "if={src}", "of={dst}", "bs=1M", "status=none"], ".wav", "copy"),
        Tool(FLOOR, [floor, "{src}", "{dst}"], ".aiff", "floor"),
        Tool(FLOOR_RESERVED, [floor, "-r", "{src}", "{dst}"], ".aiff", "floor"),
        Tool("sndfile-convert -pcms8", ["sndfile-convert", "-pcms8", "{src}", "{dst}"], ".aiff",
             "peer"),
        Tool("sox -e signed-integer -b 8",
             ["sox", "{src}", "-e", "signed-integer", "-b", "8", "{dst}"], ".aiff", "peer"),
        Tool("ffmpeg -c:a pcm_s8", ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", "{src}",
                                    "-c:a", "pcm_s8", "{dst}"], ".aiff", "peer"),
    ]


def check_output(tool, src, dst):
    """Raises unless dst holds what tool should have made of src."""
    (copied if tool.kind == "copy" else exact_aiff if tool.kind != "peer" else converted)(
        src, dst, tool.name)


def source_name(work, size):
    return os.path.join(work, "src-%d.wav" % size)


def rounds_for(size, rounds):
    """Files under 1 MiB take about a millisecond, where the machine's
    noise is largest: they get five times the rounds."""
    return rounds * 5 if size < MIB else rounds


def convert_table(tool_list, work, sizes, rounds):
    """{size in bytes: {tool name: [wall seconds]}}, every output checked.
    Each run writes a file that did not exist, as dd does, on a file system
    with nothing left dirty by the run before; the order turns round by
    round."""
    results = {}
    for size in sizes:
        src = source_name(work, size)
        write_wav(src, size)
        times = {t.name: [] for t in tool_list}
        for r in range(rounds_for(size, rounds) + 1):  # round 0 warms up caches and is not counted
            for tool in rotated(tool_list, r):
                dst = os.path.join(work, "out" + tool.suffix)
                remove(dst)
                settle(work)
                wall, _, _ = run(tool.command(src, dst))
                check_output(tool, src, dst)
                remove(dst)
                if r > 0:
                    times[tool.name].append(wall)
        results[size] = times
        sys.stderr.write("  %s in %s: %d rounds done\n" % (size_label(size), work,
                                                           rounds_for(size, rounds)))
    for size in sizes:
        remove(source_name(work, size))
    return results


def memory_table(tool_list, work, sizes, empty, rounds=3):
    """{size: {tool name: median peak KiB}}, plus the empty program's."""
    peaks = {}
    for size in sizes:
        src = source_name(work, size)
        write_wav(src, size)
        got = {t.name: [] for t in tool_list}
        got["empty C program"] = []
        for _ in range(rounds):
            for tool in tool_list:
                dst = os.path.join(work, "mem" + tool.suffix)
                remove(dst)
                got[tool.name].append(gnu_time_peak(tool.command(src, dst), work))
                remove(dst)
            got["empty C program"].append(gnu_time_peak([empty], work))
        peaks[size] = {k: statistics.median(v) for k, v in got.items()}
        remove(src)
    return peaks


def medians(times):
    return {name: statistics.median(t) for name, t in times.items()}


def print_convert(results, tool_list, fs, cpus):
    """Prints the table; returns {(fs, size label, command): {ratio: value}}."""
    print("Converting one 8-bit mono WAV file in the page cache on %s, %d CPUs: median wall time "
          "of the rounds (whole processes)" % (fs, cpus))
    print("%-30s %8s %6s %9s %8s %8s %7s %7s %7s" %
          ("command", "size", "rounds", "median ms", "min ms", "ns/byte", "x dd", "x floor",
           "x fl -r"))
    ratios = {}
    for size, times in results.items():
        m = medians(times)
        dd, floor, reserved = m["dd bs=1M"], m[FLOOR], m[FLOOR_RESERVED]
        for tool in tool_list:
            t = m[tool.name]
            row = {"x dd": t / dd, "x floor": t / floor, "x floor -r": t / reserved}
            ratios[(fs, size_label(size), tool.name)] = row
            print("%-30s %8s %6d %9.2f %8.2f %8.3f %7.2f %7.2f %7.2f" %
                  (tool.name, size_label(size), len(times[tool.name]), t * 1e3,
                   min(times[tool.name]) * 1e3, t * 1e9 / size, row["x dd"], row["x floor"],
                   row["x floor -r"]))
        print()
    print("(x floor: against the floor program, which reads, flips and writes an unnamed file "
          "and names it; x fl -r: the same with the whole length set aside first)")
    print()
    return ratios


def convert_goals(results, tool_list, fs):
    """Short files against the floor's start-up, large ones against dd and the
    better of the two floors, the largest against the peers. ext4 has dd's
    own figure as its goal: there the converter sets its room aside."""
    ok = True
    ours = tool_list[0].name
    for size, times in results.items():
        m = medians(times)
        t, dd = m[ours], m["dd bs=1M"]
        best = min(m[FLOOR], m[FLOOR_RESERVED])
        what = "converter at %s on %s %.2f ms" % (size_label(size), fs, t * 1e3)
        if size < MIB:
            ok &= goal(t <= 1.15 * m[FLOOR], "%s = %.2f x the floor program (%.2f ms), goal <= "
                       "1.15 x" % (what, t / m[FLOOR], m[FLOOR] * 1e3))
        if size >= 16 * MIB and fs != "ext4":
            ok &= goal(t <= 1.10 * dd, "%s = %.2f x dd (%.2f ms), goal <= 1.10 x" %
                       (what, t / dd, dd * 1e3))
        if size >= 256 * MIB:
            if fs == "ext4":
                ok &= goal(t <= dd, "%s = %.2f x dd (%.2f ms), goal <= 1.00 x" %
                           (what, t / dd, dd * 1e3))
            ok &= goal(t <= 1.05 * best, "%s = %.2f x the faster floor (%.2f ms), goal <= 1.05 x"
                       % (what, t / best, best * 1e3))
    size = max(results)
    m = medians(results[size])
    peers = [t for t in tool_list if t.kind == "peer"]
    fastest = min(peers, key=lambda t: m[t.name])
    ok &= goal(m[ours] <= 0.5 * m[fastest.name],
               "converter at %s on %s = %.2f x the fastest peer, %s (%.1f ms), goal <= 0.5 x" %
               (size_label(size), fs, m[ours] / m[fastest.name], fastest.name,
                m[fastest.name] * 1e3))
    return ok


def print_memory(peaks, tool_list):
    print("Peak resident memory (/usr/bin/time -v, median of 3), KiB")
    sizes = sorted(peaks)
    print("%-28s" % "command" + "".join("%12s" % size_label(m) for m in sizes))
    for name in [t.name for t in tool_list] + ["empty C program"]:
        print("%-28s" % name + "".join("%12d" % peaks[m][name] for m in sizes))
    print()


def memory_goals(peaks, tool_list):
    ours = tool_list[0].name
    small, large = min(peaks), max(peaks)
    grow = peaks[large][ours] - peaks[small][ours]
    above = max(peaks[m][ours] - peaks[m]["empty C program"] for m in peaks)
    ok = goal(abs(grow) <= 1024, "converter peak memory %d KiB at %s, %d KiB at %s: "
              "differs by %d KiB, goal <= 1024" % (peaks[small][ours], size_label(small),
                                                    peaks[large][ours], size_label(large), grow))
    ok &= goal(above < 4096, "converter peak memory at most %d KiB above the empty C program's, "
               "goal < 4096" % above)
    return ok


def fs_type(path):
    """The type of the file system that holds path, from /proc/self/mountinfo."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = fields[4]
            fstype = fields[fields.index("-") + 1]
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fstype
    return kind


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


def file_system_tables(args, tool_list, work, fs, cpus, jobs):
    """The single-file and the batch table in work; returns (goals met,
    {row: {ratio: value}}, the batch's tools and names, for the memory
    table)."""
    sizes = parse_sizes(args.sizes)
    sys.stderr.write("converting (%s) in %s\n" % (", ".join(map(size_label, sizes)), work))
    results = convert_table(tool_list, work, sizes, args.rounds)
    ratios = print_convert(results, tool_list, fs, cpus)
    ok = convert_goals(results, tool_list, fs)
    print()
    if args.batch_files == 0:
        return ok, ratios, None, None
    batch_tools = batch.batch_tools(args.cli, args.floor_batch, jobs, args.peer_stride,
                                    args.ffmpeg_stride)
    times, names = batch.batch_table(batch_tools, work, args.batch_files, args.batch_rounds)
    ratios.update(batch.print_batch(times, batch_tools, args.batch_files, fs, cpus, jobs))
    ok &= batch.batch_goals(times, fs, cpus, jobs)
    print()
    ok &= batch.print_batch_syscalls(batch.batch_syscalls(batch_tools, work), fs)
    print()
    return ok, ratios, batch_tools, names


def one_run(args, places, cpus, jobs):
    """Every table once; returns (goals met, {row: {ratio: value}})."""
    tool_list = tools(args.cli, args.floor_convert)
    ok, ratios, first = True, {}, None
    for place in places:
        met, got, batch_tools, names = file_system_tables(args, tool_list, place,
                                                          fs_type(place), cpus, jobs)
        ok &= met
        ratios.update(got)
        first = first or (batch_tools, names)
    if not args.ext4_dir:
        print("ext4 tables skipped (no --ext4-dir)\n")
    sizes = parse_sizes(args.sizes)
    work = places[0]
    peaks = memory_table(tool_list, work, sorted({min(sizes), max(sizes)}), args.empty)
    print_memory(peaks, tool_list)
    ok &= memory_goals(peaks, tool_list)
    print()
    batch_tools, names = first
    if batch_tools:
        counts = sorted({max(1, len(names) // 10), len(names)})
        ok &= batch.print_batch_memory(batch.batch_memory(batch_tools, work, names, counts), cpus,
                                       batch_tools)
        print()
    if args.record_seconds > 0:
        sys.stderr.write("recording %d s\n" % args.record_seconds)
        ok &= print_record(record_table(args.cli, work, args.record_seconds, args.record_pairs),
                           args.record_seconds)
    else:
        print("recorder skipped (--no-record)")
    return ok, ratios


def print_spread(runs):
    """The smallest and largest of each ratio over the runs, and each run's."""
    print("Spread of the ratios over %d runs: min..max (each run's median in turn)" % len(runs))
    print("%-6s %-8s %-34s %-10s %-13s %s" % ("fs", "size", "command", "ratio", "min..max",
                                             "runs"))
    for row, ratios in runs[0].items():
        for ratio in ratios:
            got = [r[row][ratio] for r in runs if row in r]
            if all(g == 1.0 for g in got):
                continue  # the row is its own reference
            print("%-6s %-8s %-34s %-10s %5.2f..%-5.2f  %s" %
                  (row[0], row[1], row[2], ratio, min(got), max(got),
                   " ".join("%.2f" % g for g in got)))
    print()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cli", required=True)
    p.add_argument("--empty", required=True, help="the empty C program")
    p.add_argument("--floor-convert", required=True, help="the one-file floor program")
    p.add_argument("--floor-batch", required=True, help="the batch floor program")
    p.add_argument("--dir", help="where the files go (default: a new folder in /dev/shm)")
    p.add_argument("--ext4-dir", help="a folder on ext4 where the conversion tables are repeated")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--sizes", default="12k,1,16,256",
                   help="comma-separated, in MiB or with k in KiB")
    p.add_argument("--runs", type=int, default=1,
                   help="make every measurement this many times and print each ratio's spread")
    p.add_argument("--gap", type=float, default=0, help="minutes to wait between runs")
    p.add_argument("--batch-files", type=int, default=5000, help="0 skips the batch tables")
    p.add_argument("--batch-rounds", type=int, default=5)
    p.add_argument("--peer-stride", type=int, default=10,
                   help="the sox and sndfile-convert loops run every N-th file of the batch")
    p.add_argument("--ffmpeg-stride", type=int, default=100,
                   help="the ffmpeg loop runs every N-th file of the batch")
    p.add_argument("--record-seconds", type=int, default=60, help="0 skips the recorder")
    p.add_argument("--record-pairs", type=int, default=5,
                   help="recordings of each kind made at once")
    args = p.parse_args()
    if args.rounds < 5 or (args.batch_files and args.batch_rounds < 3):
        p.error("--rounds must be at least 5, --batch-rounds at least 3")
    if args.runs < 1:
        p.error("--runs must be at least 1")
    # The batch runs in its source folder.
    for name in ("cli", "empty", "floor_convert", "floor_batch"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    # An interrupted run still removes its files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    cpus = os.cpu_count()
    jobs = batch.default_jobs(args.cli)
    base = args.dir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    places = [tempfile.mkdtemp(prefix="zaiff-bench-", dir=base)]
    if args.ext4_dir:
        places.append(tempfile.mkdtemp(prefix="zaiff-bench-", dir=args.ext4_dir))
    failed, runs = 0, []
    try:
        for n in range(args.runs):
            if n > 0 and args.gap > 0:
                sys.stderr.write("waiting %.0f minutes before run %d\n" % (args.gap, n + 1))
                time.sleep(args.gap * 60)
            if args.runs > 1:
                print("=== Run %d of %d, %s ===\n" % (n + 1, args.runs, time.strftime("%H:%M")))
            ok, ratios = one_run(args, places, cpus, jobs)
            failed += not ok
            runs.append(ratios)
            print()
    finally:
        for place in places:
            shutil.rmtree(place, ignore_errors=True)
    if args.runs > 1:
        print_spread(runs)
        print("GOALS: %d of %d runs met every goal" % (args.runs - failed, args.runs))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
