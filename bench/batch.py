# SPDX-License-Identifier: MIT
"""The batch table of measure.py: a folder of short WAV files converted into
another folder, by zorvane-aiff with its default number of jobs and with one
job, by the batch floor program on as many threads, copied by cp -r, and
converted by the peers, each started once per file from one shell loop, the
way a user would script them. Every row is set against cp -r and against
the floor on the same number of threads.

A peer costs a process per file, so its loop runs over every k-th file of
the folder and its time is scaled to the whole folder; the table says how
many files it ran. Every output folder is checked after each run: it holds
exactly the expected names (no temporary left behind), every file has the
size it should, and every file of the warm-up round and every 50th file of
the timed ones is compared sample by sample with its source (ours and the
floor's: byte by byte with the expected file).
"""

import os
import re
import shutil
import statistics
import subprocess
import sys

from benchlib import (WAV_HEADER_BYTES, aiff_samples, converted, copied, exact_aiff,
                      gnu_time_peak, goal, rotated, run, settle, write_wav)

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


def default_jobs(cli):
    """How many files this zorvane-aiff's convert takes at once by default,
    as its help states it ("one per CPU, at most N" of the CPUs it may run
    on); None when it has no -j."""
    proc = subprocess.run([cli, "convert", "--help"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    text = proc.stdout.decode(errors="replace")
    if re.search(r"(^|[\s\[])-j\b", text) is None:
        return None
    cpus = len(os.sched_getaffinity(0))
    most = re.search(r"at\s+most\s+(\d+)", text)
    return min(cpus, int(most.group(1))) if most else cpus


def aiff_name(wav_name):
    return wav_name[:-len(".wav")] + ".aiff"


class BatchTool:
    """kind: "ours", "floor", "copy" or "peer"; argv(out, names) is the
    command, run in the source folder; threads: how many it runs on, which
    picks the floor it is set against; stride: it runs every stride-th
    file."""

    def __init__(self, name, kind, argv, threads=1, stride=1):
        self.name, self.kind, self.argv = name, kind, argv
        self.threads, self.stride = threads, stride


def peer_loop(command):
    """One shell process that starts command once per file; command sees
    the source as "$f" and the destination as "$dst"."""
    script = ('out=$1; shift; for f; do n=${f##*/}; dst="$out/${n%.wav}.aiff"; ' + command +
              ' || exit 1; done')
    return lambda out, names: ["sh", "-c", script, "sh", out] + names


OURS_DEFAULT = "zorvane-aiff convert (default -j)"
OURS_ONE = "zorvane-aiff convert -j 1"
COPY = "cp -r"


def floor_name(threads):
    return "floor program -j %d" % threads


def batch_tools(cli, floor, jobs, peer_stride, ffmpeg_stride):
    """jobs: the converter's default number of jobs, None when it has no -j."""
    ours = [cli, "convert"]
    one = ours + (["-j", "1"] if jobs else [])
    tools = []
    if jobs:
        tools.append(BatchTool(OURS_DEFAULT, "ours", lambda out, names: ours + ["-o", out] + names,
                               jobs))
    tools.append(BatchTool(OURS_ONE, "ours", lambda out, names: one + ["-o", out] + names))
    for threads in sorted({1, jobs or 1}, reverse=True):
        tools.append(BatchTool(floor_name(threads), "floor",
                               lambda out, names, j=threads: [floor, "-j", str(j), "-o", out] +
                               names, threads))
    tools += [
        BatchTool(COPY, "copy", None),
        BatchTool("sox loop", "peer", peer_loop('sox "$f" -e signed-integer -b 8 "$dst"'),
                  stride=peer_stride),
        BatchTool("sndfile-convert loop", "peer", peer_loop('sndfile-convert -pcms8 "$f" "$dst"'),
                  stride=peer_stride),
        BatchTool("ffmpeg loop", "peer",
                  peer_loop('ffmpeg -nostdin -loglevel error -y -i "$f" -c:a pcm_s8 "$dst"'),
                  stride=ffmpeg_stride),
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
            check = {"copy": copied, "peer": converted}.get(tool.kind, exact_aiff)
            check(source, output, tool.name)
            continue
        size = os.path.getsize(source)
        if tool.kind == "copy":
            ok = os.path.getsize(output) == size
        elif tool.kind in ("ours", "floor"):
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
    shutil.rmtree(src, ignore_errors=True)  # an earlier run's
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
    """Prints the table; returns {(fs, "batch", command): {ratio: value}}."""
    rounds = len(times[COPY])
    print("Converting a folder of %d WAV files of about 12 KiB (8-bit mono, 11,025 Hz) into a new "
          "folder on %s, %d CPUs: median wall time of %d rounds" % (count, fs, cpus, rounds))
    print("%-34s %7s %6s %9s %8s %8s %8s %8s" % ("command", "threads", "files", "median ms",
                                               "min ms", "us/file", "x cp -r", "x floor"))
    m = {name: statistics.median(t) for name, t in times.items()}
    if not jobs:
        print("%-34s %s" % (OURS_DEFAULT, "skipped: this zorvane-aiff's convert has no -j"))
    ratios = {}
    for tool in tools:
        t = m[tool.name]
        row = {"x cp -r": t / m[COPY], "x floor": t / m[floor_name(tool.threads)]}
        ratios[(fs, "batch", tool.name)] = row
        print("%-34s %7d %6d %9.1f %8.1f %8.1f %8.2f %8.2f" %
              (tool.name, tool.threads, len(range(0, count, tool.stride)), t * 1e3,
               min(times[tool.name]) * 1e3, t * 1e6 / count, row["x cp -r"], row["x floor"]))
    if any(t.stride > 1 for t in tools):
        print("(a loop that ran fewer files has its time scaled to all %d)" % count)
    print("(x floor: against the floor program on as many threads: per file it opens and reads "
          "the source, closes it, writes an unnamed file in the folder, names it and closes it)")
    print()
    return ratios


def batch_goals(times, fs, cpus, jobs):
    """The default jobs against cp -r and the floor on as many threads, one
    job against cp -r and the one-thread floor. ext4's cp -r is slower than
    tmpfs's, so its goal against it is lower."""
    m = {name: statistics.median(t) for name, t in times.items()}
    copy = m[COPY]
    ok = True
    where = "on %s, %d CPUs" % (fs, cpus)
    most = 0.35 if fs == "ext4" else 0.40
    if not jobs:
        ok &= goal(False, "batch with the default -j %s: not measured, this zorvane-aiff has no "
                   "-j; goal <= %.2f x cp -r" % (where, most))
    elif cpus < 4:
        print("GOAL n/a: batch with the default -j %s: its goals are set for 4 or more CPUs" %
              where)
    else:
        t, floor = m[OURS_DEFAULT], m[floor_name(jobs)]
        ok &= goal(t <= most * copy, "batch with the default -j %s: %.1f ms = %.2f x cp -r "
                   "(%.1f ms), goal <= %.2f x" % (where, t * 1e3, t / copy, copy * 1e3, most))
        ok &= goal(t <= 1.3 * floor, "batch with the default -j %s: %.2f x the floor on %d "
                   "threads (%.1f ms), goal <= 1.3 x" % (where, t / floor, jobs, floor * 1e3))
    t, floor = m[OURS_ONE], m[floor_name(1)]
    ok &= goal(t <= 1.15 * copy, "batch with -j 1 %s: %.1f ms = %.2f x cp -r (%.1f ms), goal <= "
               "1.15 x" % (where, t * 1e3, t / copy, copy * 1e3))
    ok &= goal(t <= 1.25 * floor, "batch with -j 1 %s: %.2f x the one-thread floor (%.1f ms), "
               "goal <= 1.25 x" % (where, t / floor, floor * 1e3))
    return ok


def fixed_layout(argv):
    """argv with the address space laid out the same at every run: with the
    layout random, which pages the libraries' mappings fault in varies by
    some 200 KiB from run to run, more than 4,500 files' names take."""
    return (["setarch", "-R"] + argv) if shutil.which("setarch") else argv


def batch_memory(tools, work, names, counts, rounds=3):
    """{tool name: {file count: median peak KiB}} for our own rows and the
    floor program's."""
    src = os.path.join(work, "batch-src")
    out = os.path.join(work, "batch-out")
    peaks = {}
    for tool in [t for t in tools if t.kind in ("ours", "floor")]:
        peaks[tool.name] = {}
        for count in counts:
            got = []
            for _ in range(rounds):
                shutil.rmtree(out, ignore_errors=True)
                argv = fixed_layout(command(tool, src, out, names[:count]))
                got.append(gnu_time_peak(argv, work, cwd=src))
            peaks[tool.name][count] = statistics.median(got)
    shutil.rmtree(out, ignore_errors=True)
    return peaks


def per_file_bytes(row, counts):
    """How much more a batch's peak is for each file more named."""
    return (row[counts[-1]] - row[counts[0]]) * 1024.0 / (counts[-1] - counts[0])


def print_batch_memory(peaks, cpus, tools):
    """The table, the floor program's rows beside ours, and our rows' goals."""
    counts = sorted(next(iter(peaks.values())))
    print("Peak resident memory of a batch (/usr/bin/time -v under setarch -R, median of 3), KiB, "
          "%d CPUs" % cpus)
    print("%-32s" % "command" + "".join("%12s" % ("%d files" % c) for c in counts) +
          "%14s" % "bytes a file")
    for name, row in peaks.items():
        print("%-32s" % name + "".join("%12d" % row[c] for c in counts) +
              "%14.0f" % per_file_bytes(row, counts))
    print()
    # What a batch must keep of each file is its names and its result; its
    # buffers and threads are the same for 500 files or 5,000. The kernel's
    # copy of the names and of the pointers to them is the floor program's
    # share as well; the converter's own must be a few bytes on top.
    kinds = {t.name: t.kind for t in tools}
    ok = True
    for name, row in peaks.items():
        if kinds.get(name) != "ours":
            continue
        ok &= goal(row[counts[-1]] <= 4096, "%s peak memory %d KiB for %d files, goal <= 4096" %
                   (name, row[counts[-1]], counts[-1]))
        per_file = per_file_bytes(row, counts)
        ok &= goal(per_file <= 64, "%s peak memory %d KiB for %d files, %d KiB for %d: %.0f bytes "
                   "more per file named, goal <= 64" % (name, row[counts[0]], counts[0],
                                                      row[counts[-1]], counts[-1], per_file))
    return ok


SYSCALL_FILES = 200


def strace_calls(argv, cwd):
    """System calls of argv and every thread it starts, as strace -c counts
    them; the output is thrown away by the caller."""
    log = os.path.join(cwd, "..", "strace.log")
    subprocess.run(["strace", "-f", "-c", "-o", log] + argv, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(log) as f:
        text = f.read()
    os.remove(log)
    # "% time, seconds, usecs/call, calls, [errors,] total"
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 5 and words[-1] == "total":
            return int(words[3])
    raise RuntimeError("strace -c of %s printed no total" % argv[0])


def batch_syscalls(tools, work, count=SYSCALL_FILES):
    """{tool name: (calls for count files, calls per file)}: each file's
    share is what count files cost beyond one file, so the start-up is not
    counted in it. Ours, the floor on one thread and cp -r; every output is
    checked as in the timed table."""
    picked = [t for t in tools if t.kind in ("ours", "copy") or
              (t.kind == "floor" and t.threads == 1)]
    got = {}
    for files in (1, count):
        src = os.path.join(work, "syscalls-src")
        out = os.path.join(work, "syscalls-out")
        shutil.rmtree(src, ignore_errors=True)
        names = make_folder(src, files)
        for tool in picked:
            shutil.rmtree(out, ignore_errors=True)
            calls = strace_calls(command(tool, src, out, names), src)
            check_folder(tool, src, out, names, full=True)
            got.setdefault(tool.name, {})[files] = calls
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(src, ignore_errors=True)
    return {name: (c[count], (c[count] - c[1]) / (count - 1)) for name, c in got.items()}


def print_batch_syscalls(calls, fs, count=SYSCALL_FILES):
    """The table and its goal: ours at no more than 9 calls a file."""
    print("System calls of a batch of %d files on %s (strace -f -c; a file's share is what %d "
          "files cost beyond one)" % (count, fs, count))
    print("%-34s %10s %10s" % ("command", "all", "per file"))
    for name, (total, per_file) in calls.items():
        print("%-34s %10d %10.1f" % (name, total, per_file))
    print()
    ok = True
    for name in (OURS_DEFAULT, OURS_ONE):
        if name in calls:
            per_file = calls[name][1]
            ok &= goal(per_file <= 9, "%s on %s: %.1f system calls per file (cp -r %.1f), goal "
                       "<= 9" % (name, fs, per_file, calls[COPY][1]))
    return ok

