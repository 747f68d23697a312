# SPDX-License-Identifier: MIT
"""The transcode tables: 48 kHz 16-bit stereo as WAV (120 s), FLAC and MP3
(300 s) and AAC in M4A (120 s, what only libavformat and libavcodec read)
taken to 8-bit mono AIFF by zorvane-aiff convert, by the transcode floor
program (bench/floor_transcode.cpp: the same libraries, one thread, no
dither), by sox and by ffmpeg, each where it reads the format, timed over
rounds (the median of each, wall and CPU); a batch of 200 MP3s of 10 s by
zorvane-aiff convert -o with its default jobs against sox on six processes
at once; and zorvane-aiff's peak memory for 60 s and for 20 minutes of WAV,
which must not grow with the length. Every output is checked to be 8-bit
mono AIFF holding the frames it should, every file of a batch present.

    python3 bench/transcode.py --cli build-bench/stage/bin/zorvane-aiff \
        --floor build-bench/bench/zaiff_floor_transcode [--rounds N] [--dir DIR]

Prints the tables and GOAL lines; exits 1 when a goal fails.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from benchlib import MIB, aiff_samples, gnu_time_peak, goal, remove, rotated, run, settle

SOURCE_RATE = 48000
TARGET_RATE = 44100
SECONDS = 120
MEMORY_SECONDS = (60, 20 * 60)
# What "flat" allows between the short and the long source: page-cache
# and allocator noise, far below the 10 MiB the long file's samples would
# add even at 8 bits per frame.
FLAT_SLACK_KIB = 1024
# The batch: this many MP3 files of this many seconds, and the sox
# processes run side by side on them.
BATCH_FILES, BATCH_SECONDS, BATCH_PROCESSES = 200, 10, 6
FFMPEG = ["ffmpeg", "-nostdin", "-y", "-loglevel", "error"]

# The rows: (name, source kind, seconds, result rate). Every source is 48 kHz
# stereo of the same two tones; the compressed ones are made from the WAV.
ROWS = [
    ("WAV -> 44100", "wav", 120, 44100),
    ("WAV -> 11025", "wav", 120, 11025),
    ("FLAC -> 44100", "flac", 300, 44100),
    ("FLAC -> 11025", "flac", 300, 11025),
    ("MP3 -> 44100", "mp3", 300, 44100),
    ("M4A -> 44100", "m4a", 120, 44100),
]
# What can read what: the floor program and sox read through libsndfile
# (or sox's own), which does not read AAC.
READS = {"floor": ("wav", "flac", "mp3"), "sox": ("wav", "flac", "mp3")}


def make_source(path, seconds):
    """48 kHz 16-bit stereo: two tones and a little noise, so that neither
    the resampler nor the dither sees silence."""
    subprocess.run(["sox", "-n", "-r", str(SOURCE_RATE), "-c", "2", "-b", "16", path, "synth",
                    str(seconds), "sine", "440", "sine", "663", "vol", "0.5"], check=True)


def make_kind(work, kind, seconds):
    """A source of kind (wav, flac, mp3, m4a) and seconds; returns its path."""
    wav = os.path.join(work, "in-%ds.wav" % seconds)
    if not os.path.exists(wav):
        make_source(wav, seconds)
    if kind == "wav":
        return wav
    path = os.path.join(work, "in-%ds.%s" % (seconds, kind))
    if not os.path.exists(path):
        codec = {"flac": ["-c:a", "flac"], "mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
                 "m4a": ["-c:a", "aac"]}[kind]
        subprocess.run(FFMPEG + ["-i", wav] + codec + [path], check=True)
    return path


def tools(cli, floor, rate):
    """(name, argv(src, dst)) of each converter, ours first."""
    return [
        ("zorvane-aiff", lambda s, d: [cli, "convert", "-q", "-r", str(rate), s, d]),
        ("floor", lambda s, d: [floor, str(rate), s, d]),
        ("sox", lambda s, d: ["sox", s, "-r", str(rate), "-c", "1", "-b", "8", d]),
        ("ffmpeg", lambda s, d: FFMPEG + ["-i", s, "-ar", str(rate), "-ac", "1", "-c:a", "pcm_s8",
                                          d]),
    ]


def check(dst, seconds, rate, what, slack=2):
    """Raises unless dst is 8-bit mono AIFF of the frames seconds make at
    rate (a resampler may add or drop one at either end; a compressed
    source's decoder may keep or trim its encoder's padding)."""
    _, count = aiff_samples(dst)
    expected = seconds * rate
    if abs(count - expected) > slack:
        raise RuntimeError("%s: %s holds %d frames, expected %d" % (what, dst, count, expected))


def time_row(tool_list, src, seconds, rate, work, rounds, slack):
    """The medians of wall and CPU seconds of each tool on src."""
    times = {name: [] for name, _ in tool_list}
    for r in range(rounds + 1):  # round 0 warms the page cache and is not counted
        for name, argv in rotated(tool_list, r):
            dst = os.path.join(work, "out-%s.aiff" % name)
            remove(dst)
            settle(work)
            wall, cpu, _ = run(argv(src, dst))
            check(dst, seconds, rate, name, slack)
            if r > 0:
                times[name].append((wall, cpu))
            remove(dst)
    return {name: (statistics.median(w for w, _ in t), statistics.median(c for _, c in t))
            for name, t in times.items()}


def speed_tables(cli, floor, work, rounds):
    """{row: {tool: (wall, cpu)}} over ROWS."""
    results = {}
    for name, kind, seconds, rate in ROWS:
        src = make_kind(work, kind, seconds)
        tool_list = [t for t in tools(cli, floor, rate) if kind in READS.get(t[0], (kind,))]
        slack = 2 if kind in ("wav", "flac") else rate // 20
        results[name] = time_row(tool_list, src, seconds, rate, work, rounds, slack)
    return results


def print_speed(results, rounds):
    print("Transcode: 48 kHz 16-bit stereo to 8-bit mono AIFF (median of %d rounds; "
          "WAV and M4A 120 s, FLAC and MP3 300 s)" % rounds)
    print("%-14s %-13s %8s %8s %8s %8s %8s %8s" % ("row", "tool", "wall s", "cpu s", "x floor",
                                                  "cpu x fl", "x sox", "x ffmpeg"))
    for row, tools_ in results.items():
        floor, sox, ffmpeg = (tools_.get(k) for k in ("floor", "sox", "ffmpeg"))
        for name, (wall, cpu) in tools_.items():
            def ratio(other, i=0, value=None):
                return "%8.2f" % ((value if value is not None else wall) / other[i]) if other else \
                    "%8s" % "-"
            print("%-14s %-13s %8.3f %8.3f %s %s %s %s" % (
                row, name, wall, cpu, ratio(floor), ratio(floor, 1, cpu), ratio(sox),
                ratio(ffmpeg)))


def batch_table(cli, work, rounds):
    """BATCH_FILES MP3s of BATCH_SECONDS each to 44,100 Hz: zorvane-aiff
    convert -o with its default jobs against sox on BATCH_PROCESSES
    processes at once (xargs -P). Returns {tool: wall}."""
    src_dir = os.path.join(work, "batch-in")
    os.makedirs(src_dir)
    first = os.path.join(src_dir, "take-000.mp3")
    wav = os.path.join(work, "batch.wav")
    make_source(wav, BATCH_SECONDS)
    subprocess.run(FFMPEG + ["-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", first], check=True)
    remove(wav)
    names = ["take-%03d.mp3" % i for i in range(BATCH_FILES)]
    for name in names[1:]:
        shutil.copyfile(first, os.path.join(src_dir, name))
    sources = [os.path.join(src_dir, n) for n in names]
    out = os.path.join(work, "batch-out")
    script = ('for f; do b=${f##*/}; sox "$f" -r %d -c 1 -b 8 "%s/${b%%.mp3}.aiff"; done' %
              (TARGET_RATE, out))
    tool_list = [
        ("zorvane-aiff", [cli, "convert", "-q", "-r", str(TARGET_RATE), "-o", out] + sources),
        ("sox x%d" % BATCH_PROCESSES,
         ["sh", "-c", 'printf "%%s\\0" "$@" | xargs -0 -P %d -n %d sh -c \'%s\' sh' %
          (BATCH_PROCESSES, -(-BATCH_FILES // BATCH_PROCESSES), script), "sh"] + sources),
    ]
    times = {name: [] for name, _ in tool_list}
    for r in range(rounds + 1):
        for name, argv in rotated(tool_list, r):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            settle(work)
            wall, _, _ = run(argv)
            made = sorted(os.listdir(out))
            if made != [n[:-4] + ".aiff" for n in names]:
                raise RuntimeError("batch: %s made %d files, expected %d" %
                                   (name, len(made), len(names)))
            check(os.path.join(out, made[-1]), BATCH_SECONDS, TARGET_RATE, name,
                  TARGET_RATE // 20)
            if r > 0:
                times[name].append(wall)
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(src_dir, ignore_errors=True)
    return {name: statistics.median(t) for name, t in times.items()}


def print_batch(results, rounds):
    print("Transcode batch: %d x %d s 48 kHz stereo MP3 to %d Hz (median of %d rounds)" %
          (BATCH_FILES, BATCH_SECONDS, TARGET_RATE, rounds))
    sox = results["sox x%d" % BATCH_PROCESSES]
    for name, wall in results.items():
        print("  %-14s %8.3f s %8.2f x sox" % (name, wall, wall / sox))


def memory_table(cli, work):
    peaks = {}
    for seconds in MEMORY_SECONDS:
        src = os.path.join(work, "in-%ds.wav" % seconds)
        dst = os.path.join(work, "out-%ds.aiff" % seconds)
        make_source(src, seconds)
        peaks[seconds] = gnu_time_peak([cli, "convert", "-q", src, dst], work)
        check(dst, seconds, TARGET_RATE, "zorvane-aiff")
        remove(src)
        remove(dst)
    return peaks


def print_memory(peaks):
    print("Transcode peak memory of zorvane-aiff convert (resident set, KiB)")
    for seconds, kib in peaks.items():
        size = seconds * SOURCE_RATE * 4 / MIB
        print("  %5d s source (%6.1f MiB): %8d KiB" % (seconds, size, kib))


def goals(results, batch, peaks):
    """The GOAL lines; True when all pass."""
    def r(row, a, b, i=0):
        return results[row][a][i] / results[row][b][i]
    ok = True
    for row in ("WAV -> 44100", "WAV -> 11025"):
        ok &= goal(r(row, "zorvane-aiff", "floor") <= 1.10,
                   "%s within 1.10 x the floor (%.2f)" % (row, r(row, "zorvane-aiff", "floor")))
        ok &= goal(r(row, "zorvane-aiff", "sox") <= 1.0,
                   "%s no slower than sox (%.2f)" % (row, r(row, "zorvane-aiff", "sox")))
    row = "FLAC -> 44100"
    ok &= goal(r(row, "zorvane-aiff", "ffmpeg") <= 1.00,
               "%s wall within 1.00 x ffmpeg (%.2f)" % (row, r(row, "zorvane-aiff", "ffmpeg")))
    ok &= goal(r(row, "zorvane-aiff", "floor", 1) <= 1.10,
               "%s CPU within 1.10 x the floor's (%.2f)" % (row, r(row, "zorvane-aiff", "floor", 1)))
    row = "MP3 -> 44100"
    ok &= goal(r(row, "zorvane-aiff", "ffmpeg") <= 0.90,
               "%s within 0.90 x ffmpeg (%.2f)" % (row, r(row, "zorvane-aiff", "ffmpeg")))
    row = "M4A -> 44100"
    ok &= goal(r(row, "zorvane-aiff", "ffmpeg") <= 1.0,
               "%s no slower than ffmpeg (%.2f)" % (row, r(row, "zorvane-aiff", "ffmpeg")))
    ratio = batch["zorvane-aiff"] / batch["sox x%d" % BATCH_PROCESSES]
    ok &= goal(ratio <= 0.30, "%d x %d s MP3, default jobs, within 0.30 x sox on %d processes "
               "(%.2f)" % (BATCH_FILES, BATCH_SECONDS, BATCH_PROCESSES, ratio))
    short, long_ = peaks[MEMORY_SECONDS[0]], peaks[MEMORY_SECONDS[1]]
    ok &= goal(long_ <= short + FLAT_SLACK_KIB,
               "peak memory is flat from %d s to %d min of audio (%d KiB, then %d KiB)" %
               (MEMORY_SECONDS[0], MEMORY_SECONDS[1] // 60, short, long_))
    return ok


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cli", required=True, help="the zorvane-aiff binary")
    p.add_argument("--floor", required=True, help="the transcode floor program")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--dir", default="/dev/shm", help="where the files are made")
    args = p.parse_args()
    for tool in ("sox", "ffmpeg", "xargs", "/usr/bin/time"):
        if shutil.which(tool) is None:
            print("transcode.py: %s is missing; run scripts/install-deps.sh --bench" % tool,
                  file=sys.stderr)
            return 2
    work = tempfile.mkdtemp(prefix="zaiff-transcode-", dir=args.dir)
    try:
        results = speed_tables(args.cli, args.floor, work, args.rounds)
        print_speed(results, args.rounds)
        print()
        batch = batch_table(args.cli, work, args.rounds)
        print_batch(batch, args.rounds)
        print()
        peaks = memory_table(args.cli, work)
        print_memory(peaks)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if goals(results, batch, peaks) else 1


if __name__ == "__main__":
    sys.exit(main())
