# SPDX-License-Identifier: MIT
"""The batch table of measure.py: a folder of short WAV files converted into
another folder, by zorvane-aiff with its default number of jobs and with one
job, copied by cp -r (the floor), and converted by the peers, each started
once per file from one shell loop, the way a user would script them.

A peer costs a process per file, so its loop runs over every k-th file of
the folder and its time is scaled to the whole folder; the table says how
many files it ran. Every output folder is checked after each run: it holds
exactly the expected names (no temporary left behind), every file has the
size it should, and every file of the warm-up round and every 50th file of
the timed ones is compared sample by sample with its source.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys

from benchlib import (WAV_HEADER_BYTES, aiff_samples, converted, copied, gnu_time_peak, goal,
                      rotated, run, settle, write_wav)

SAMPLE_STRIDE = 50  # of the timed rounds' outputs, every 50th is compared in full
AIFF_HEADER_BYTES = 54


def make_folder(folder, count):
    """count WAV files of about 12 KiB (even and odd sizes alike), each with
    different samples; returns their names in order."""
    os.makedirs(folder)
    names = []
    for i in range(count):
        name = "take-%05d.wav" % i
        data_bytes = 12 * 1024 - WAV_HEADER_BYTES - 256 + (i * 389) % 512
        write_wav(os.path.join(folder, name), data_bytes, offset=i * 7919)
        names.append(name)
    return names


def has_jobs_option(cli):
    """True when this zorvane-aiff's convert takes -j."""
    proc = subprocess.run([cli, "convert", "--help"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    return re.search(r"(^|[\s\[])-j\b", proc.stdout.decode(errors="replace")) is not None


def aiff_name(wav_name):
    return wav_name[:-len(".wav")] + ".aiff"


class BatchTool:
    """kind: "ours", "copy" (the floor) or "peer"; argv(out, names) is the
    command, run in the source folder; stride: it runs every stride-th file."""

    def __init__(self, name, kind, argv, stride=1):
        self.name, self.kind, self.argv, self.stride = name, kind, argv, stride


def peer_loop(command):
    """One shell process that starts command once per file; command sees
    the source as "$f" and the destination as "$dst"."""
    script = ('out=$1; shift; for f; do n=${f##*/}; dst="$out/${n%.wav}.aiff"; ' + command +
              ' || exit 1; done')
    return lambda out, names: ["sh", "-c", script, "sh", out] + names


OURS_DEFAULT = "zorvane-aiff convert (default -j)"
OURS_ONE = "zorvane-aiff convert -j 1"
COPY = "cp -r (floor)"


def batch_tools(cli, jobs, peer_stride, ffmpeg_stride):
    ours = [cli, "convert"]
    one = ours + (["-j", "1"] if jobs else [])
    tools = []
    if jobs:
        tools.append(BatchTool(OURS_DEFAULT, "ours", lambda out, names: ours + ["-o", out] + names))
    tools += [
        BatchTool(OURS_ONE, "ours", lambda out, names: one + ["-o", out] + names),
        BatchTool(COPY, "copy", None),
        BatchTool("sox loop", "peer", peer_loop('sox "$f" -e signed-integer -b 8 "$dst"'),
                  peer_stride),
        BatchTool("sndfile-convert loop", "peer", peer_loop('sndfile-convert -pcms8 "$f" "$dst"'),
                  peer_stride),
        BatchTool("ffmpeg loop", "peer",
                  peer_loop('ffmpeg -nostdin -loglevel error -y -i "$f" -c:a pcm_s8 "$dst"'),
                  ffmpeg_stride),
    ]
    return tools


def check_folder(tool, src, out, names, full):
    """Raises unless out holds what tool should have made of names."""
    expected = names if tool.kind == "copy" else [aiff_name(n) for n in names]
    got = sorted(os.listdir(out))
    if got != sorted(expected):
        extra = sorted(set(got) - set(expected))[:3]
        missing = sorted(set(expected) - set(got))[:3]
        raise RuntimeError("%s: %s holds %d files, expected %d (extra %s, missing %s)" %
                           (tool.name, out, len(got), len(expected), extra, missing))
    for i, (name, made) in enumerate(zip(names, expected)):
        source, output = os.path.join(src, name), os.path.join(out, made)
        if full or i % SAMPLE_STRIDE == 0:
            (copied if tool.kind == "copy" else converted)(source, output, tool.name)
            continue
        size = os.path.getsize(source)
        if tool.kind == "copy":
            ok = os.path.getsize(output) == size
        elif tool.kind == "ours":
            ok = os.path.getsize(output) == size - WAV_HEADER_BYTES + AIFF_HEADER_BYTES
        else:
            ok = aiff_samples(output)[1] == size - WAV_HEADER_BYTES
        if not ok:
            raise RuntimeError("%s: %s has the wrong size" % (tool.name, output))


def command(tool, src, out, names):
    if tool.kind == "copy":
        return ["cp", "-r", src, out]
    os.mkdir(out)
    return tool.argv(out, names)


def batch_table(tools, work, count, rounds):
    """({tool name: [wall seconds for the whole folder]}, names), every
    output checked."""
    src = os.path.join(work, "batch-src")
    out = os.path.join(work, "batch-out")
    names = make_folder(src, count)
    times = {t.name: [] for t in tools}
    for r in range(rounds + 1):  # round 0 warms up caches and is not counted
        for tool in rotated(tools, r):
            subset = names[::tool.stride]
            shutil.rmtree(out, ignore_errors=True)
            argv = command(tool, src, out, subset)
            settle(work)
            wall, _, _ = run(argv, cwd=src)
            check_folder(tool, src, out, subset, full=r == 0)
            if r > 0:
                times[tool.name].append(wall * len(names) / len(subset))
    shutil.rmtree(out, ignore_errors=True)
    sys.stderr.write("  batch of %d files in %s: %d rounds done\n" % (count, work, rounds))
    return times, names


def print_batch(times, tools, count, fs, cpus, jobs):
    rounds = len(times[COPY])
    print("Converting a folder of %d WAV files of about 12 KiB (8-bit mono, 11,025 Hz) into a new "
          "folder on %s, %d CPUs: median wall time of %d rounds" % (count, fs, cpus, rounds))
    print("%-32s %10s %10s %9s %9s %9s" % ("command", "files run", "median ms", "min ms",
                                          "us/file", "x cp -r"))
    floor = statistics.median(times[COPY])
    if not jobs:
        print("%-32s %s" % (OURS_DEFAULT, "skipped: this zorvane-aiff's convert has no -j"))
    for tool in tools:
        t = statistics.median(times[tool.name])
        run_files = len(range(0, count, tool.stride))
        print("%-32s %10d %10.1f %9.1f %9.1f %9.2f" %
              (tool.name, run_files, t * 1e3, min(times[tool.name]) * 1e3, t * 1e6 / count,
               t / floor))
    if any(t.stride > 1 for t in tools):
        print("(a loop that ran fewer files has its time scaled to all %d)" % count)
    print()


def batch_goals(times, fs, cpus, jobs):
    floor = statistics.median(times[COPY])
    ok = True
    where = "on %s, %d CPUs" % (fs, cpus)
    if not jobs:
        ok &= goal(False, "batch with the default -j %s: not measured, this zorvane-aiff has no "
                   "-j; goal <= 0.5 x cp -r" % where)
    elif cpus < 4:
        print("GOAL n/a: batch with the default -j %s: the goal of <= 0.5 x cp -r is set for 4 or "
              "more CPUs" % where)
    else:
        t = statistics.median(times[OURS_DEFAULT])
        ok &= goal(t <= 0.5 * floor, "batch with the default -j %s: %.1f ms = %.2f x cp -r (%.1f "
                   "ms), goal <= 0.5 x" % (where, t * 1e3, t / floor, floor * 1e3))
    t = statistics.median(times[OURS_ONE])
    ok &= goal(t <= 1.5 * floor, "batch with -j 1 %s: %.1f ms = %.2f x cp -r (%.1f ms), goal <= "
               "1.5 x" % (where, t * 1e3, t / floor, floor * 1e3))
    return ok


def batch_memory(tools, work, names, counts, rounds=3):
    """{tool name: {file count: median peak KiB}} for our own rows."""
    src = os.path.join(work, "batch-src")
    out = os.path.join(work, "batch-out")
    peaks = {}
    for tool in [t for t in tools if t.kind == "ours"]:
        peaks[tool.name] = {}
        for count in counts:
            got = []
            for _ in range(rounds):
                shutil.rmtree(out, ignore_errors=True)
                got.append(gnu_time_peak(command(tool, src, out, names[:count]), work, cwd=src))
            peaks[tool.name][count] = statistics.median(got)
    shutil.rmtree(out, ignore_errors=True)
    return peaks


def print_batch_memory(peaks, cpus):
    counts = sorted(next(iter(peaks.values())))
    print("Peak resident memory of a batch (/usr/bin/time -v, median of 3), KiB, %d CPUs" % cpus)
    print("%-32s" % "command" + "".join("%12s" % ("%d files" % c) for c in counts))
    for name, row in peaks.items():
        print("%-32s" % name + "".join("%12d" % row[c] for c in counts))
    print()
    # What a batch must keep of each file is its names and its result; its
    # buffers and threads are the same for 500 files or 5,000.
    ok = True
    for name, row in peaks.items():
        grow = row[counts[-1]] - row[counts[0]]
        per_file = grow * 1024.0 / (counts[-1] - counts[0])
        ok &= goal(per_file <= 512, "%s peak memory %d KiB for %d files, %d KiB for %d: %.0f bytes "
                   "more per file named, goal <= 512" % (name, row[counts[0]], counts[0],
                                                       row[counts[-1]], counts[-1], per_file))
    return ok

