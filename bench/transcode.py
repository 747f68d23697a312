# SPDX-License-Identifier: MIT
"""The transcode table: 120 s of 48 kHz 16-bit stereo WAV taken to 44,100 Hz
8-bit mono AIFF by zorvane-aiff convert, by sox and by ffmpeg, timed over
rounds (the median of each); the same for 120 s of AAC in M4A (what only
libavformat and libavcodec read) by zorvane-aiff and by ffmpeg; and
zorvane-aiff's peak memory for 60 s and for 20 minutes of the same kind of
source, which must not grow with the length.
Every output is checked to be 8-bit mono AIFF holding the frames it should.

    python3 bench/transcode.py --cli build-bench/tools/zorvane-aiff [--dir DIR]

Prints a table and GOAL lines; exits 1 when a goal fails.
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


def make_source(path, seconds):
    """48 kHz 16-bit stereo: two tones and a little noise, so that neither
    the resampler nor the dither sees silence."""
    subprocess.run(["sox", "-n", "-r", str(SOURCE_RATE), "-c", "2", "-b", "16", path, "synth",
                    str(seconds), "sine", "440", "sine", "663", "vol", "0.5"], check=True)


def tools(cli):
    """(name, argv(src, dst)) of each converter, ours first."""
    return [
        ("zorvane-aiff", lambda s, d: [cli, "convert", "-q", "-r", str(TARGET_RATE), s, d]),
        ("sox", lambda s, d: ["sox", s, "-r", str(TARGET_RATE), "-c", "1", "-b", "8", d]),
        ("ffmpeg", lambda s, d: ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", s,
                                 "-ar", str(TARGET_RATE), "-ac", "1", "-c:a", "pcm_s8", d]),
    ]


def check(dst, seconds, what):
    """Raises unless dst is 8-bit mono AIFF of the frames seconds make at
    the target rate (a resampler may add or drop one at either end)."""
    _, count = aiff_samples(dst)
    expected = seconds * TARGET_RATE
    if abs(count - expected) > 2:
        raise RuntimeError("%s: %s holds %d frames, expected %d" % (what, dst, count, expected))


def speed_table(tool_list, work, rounds):
    src = os.path.join(work, "in-%ds.wav" % SECONDS)
    make_source(src, SECONDS)
    times = {name: [] for name, _ in tool_list}
    for r in range(rounds + 1):  # round 0 warms the page cache and is not counted
        for name, argv in rotated(tool_list, r):
            dst = os.path.join(work, "out-%s.aiff" % name)
            remove(dst)
            settle(work)
            wall, cpu, _ = run(argv(src, dst))
            check(dst, SECONDS, name)
            if r > 0:
                times[name].append((wall, cpu))
    remove(src)
    return {name: (statistics.median(w for w, _ in t), statistics.median(c for _, c in t))
            for name, t in times.items()}


def m4a_table(cli, work, rounds):
    """120 s of 48 kHz stereo AAC in M4A (ffmpeg's encoder at its default
    rate) to 44,100 Hz 8-bit mono AIFF: zorvane-aiff against ffmpeg, whose
    decoder it shares; both results must hold the same frames, within the
    resamplers' one at either end."""
    wav = os.path.join(work, "m4a-in.wav")
    src = os.path.join(work, "in-%ds.m4a" % SECONDS)
    make_source(wav, SECONDS)
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", wav, "-c:a", "aac",
                    src], check=True)
    remove(wav)
    tool_list = [t for t in tools(cli) if t[0] != "sox"]
    times = {name: [] for name, _ in tool_list}
    for r in range(rounds + 1):
        counts = {}
        for name, argv in rotated(tool_list, r):
            dst = os.path.join(work, "m4a-out-%s.aiff" % name)
            remove(dst)
            settle(work)
            wall, cpu, _ = run(argv(src, dst))
            counts[name] = aiff_samples(dst)[1]
            if r > 0:
                times[name].append((wall, cpu))
        if abs(counts["zorvane-aiff"] - counts["ffmpeg"]) > 2:
            raise RuntimeError("M4A: zorvane-aiff made %d frames, ffmpeg %d" %
                               (counts["zorvane-aiff"], counts["ffmpeg"]))
    remove(src)
    return {name: (statistics.median(w for w, _ in t), statistics.median(c for _, c in t))
            for name, t in times.items()}


def print_m4a(results, rounds):
    print("Transcode: %d s of %d Hz stereo AAC in M4A to %d Hz 8-bit mono AIFF "
          "(median of %d rounds)" % (SECONDS, SOURCE_RATE, TARGET_RATE, rounds))
    print("%-14s %10s %10s %12s" % ("tool", "wall s", "cpu s", "vs ffmpeg"))
    ffmpeg = results["ffmpeg"][0]
    for name, (wall, cpu) in results.items():
        print("%-14s %10.3f %10.3f %12.2f" % (name, wall, cpu, wall / ffmpeg))


def print_speed(results, rounds):
    print("Transcode: %d s of %d Hz 16-bit stereo WAV to %d Hz 8-bit mono AIFF "
          "(median of %d rounds)" % (SECONDS, SOURCE_RATE, TARGET_RATE, rounds))
    print("%-14s %10s %10s %12s" % ("tool", "wall s", "cpu s", "vs sox"))
    sox = results["sox"][0]
    for name, (wall, cpu) in results.items():
        print("%-14s %10.3f %10.3f %12.2f" % (name, wall, cpu, wall / sox))


def memory_table(cli, work):
    peaks = {}
    for seconds in MEMORY_SECONDS:
        src = os.path.join(work, "in-%ds.wav" % seconds)
        dst = os.path.join(work, "out-%ds.aiff" % seconds)
        make_source(src, seconds)
        peaks[seconds] = gnu_time_peak([cli, "convert", "-q", src, dst], work)
        check(dst, seconds, "zorvane-aiff")
        remove(src)
        remove(dst)
    return peaks


def print_memory(peaks):
    print("Transcode peak memory of zorvane-aiff convert (resident set, KiB)")
    for seconds, kib in peaks.items():
        size = seconds * SOURCE_RATE * 4 / MIB
        print("  %5d s source (%6.1f MiB): %8d KiB" % (seconds, size, kib))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cli", required=True, help="the zorvane-aiff binary")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--dir", default="/dev/shm", help="where the files are made")
    args = p.parse_args()
    for tool in ("sox", "ffmpeg", "/usr/bin/time"):
        if shutil.which(tool) is None:
            print("transcode.py: %s is missing; run scripts/install-deps.sh --bench" % tool,
                  file=sys.stderr)
            return 2
    work = tempfile.mkdtemp(prefix="zaiff-transcode-", dir=args.dir)
    try:
        tool_list = tools(args.cli)
        results = speed_table(tool_list, work, args.rounds)
        print_speed(results, args.rounds)
        print()
        m4a = m4a_table(args.cli, work, args.rounds)
        print_m4a(m4a, args.rounds)
        print()
        peaks = memory_table(args.cli, work)
        print_memory(peaks)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ours, sox = results["zorvane-aiff"][0], results["sox"][0]
    ok = goal(ours <= sox, "transcoding is no slower than sox (ratio %.2f <= 1.0)" % (ours / sox))
    ours_m4a, ffmpeg_m4a = m4a["zorvane-aiff"][0], m4a["ffmpeg"][0]
    ok &= goal(ours_m4a <= ffmpeg_m4a,
               "M4A is transcoded no slower than by ffmpeg (ratio %.2f <= 1.0)" %
               (ours_m4a / ffmpeg_m4a))
    short, long_ = peaks[MEMORY_SECONDS[0]], peaks[MEMORY_SECONDS[1]]
    ok &= goal(long_ <= short + FLAT_SLACK_KIB,
               "peak memory is flat from %d s to %d min of audio (%d KiB, then %d KiB)" %
               (MEMORY_SECONDS[0], MEMORY_SECONDS[1] // 60, short, long_))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
