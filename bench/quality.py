# SPDX-License-Identifier: MIT
"""The sound of zorvane-aiff convert's 8 bits, measured against a float64
reference: the source's own samples where the rate is kept (and the best-
fitting sine where a resampler comes between), so that every figure is the
error of the mix, the gain and the reduction alone.

    python3 bench/quality.py --cli build-bench/tools/zorvane-aiff [--dir DIR]

Sources are made by sox and espeak-ng. Needs numpy (python3-numpy). Prints
one table and GOAL lines; exits 1 when a goal fails. A figure the binary
cannot make (an option it does not have) is shown as "-", so that an older
build can be measured beside a newer one.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

try:
    import numpy as np
except ImportError:
    sys.exit("quality.py needs numpy: apt-get install python3-numpy")

from benchlib import aiff_samples, goal

FULL = 128.0  # an 8-bit step is 1/128 of full scale


def sh(command, cwd):
    subprocess.run(command, shell=True, check=True, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def wav_mono(path):
    """A 16-bit WAV file's samples, the mean of its channels, in full scale 1.0."""
    with wave.open(path) as w:
        assert w.getsampwidth() == 2
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
        return x.reshape(-1, w.getnchannels()).mean(axis=1) / 32768.0, w.getframerate()


def aiff_steps(path):
    offset, count = aiff_samples(path)
    with open(path, "rb") as f:
        f.seek(offset)
        return np.frombuffer(f.read(count), dtype=np.int8).astype(np.float64)


class Tool:
    def __init__(self, cli, work):
        self.cli, self.work = cli, work

    def convert(self, source, *options):
        """The result in steps, and what convert said; None when it refused the options."""
        out = os.path.join(self.work, "out.aiff")
        run = subprocess.run([self.cli, "convert", *options, source, out], cwd=self.work,
                             capture_output=True, text=True)
        if run.returncode != 0:
            return None, run.stderr
        return aiff_steps(out), run.stderr


def db(ratio):
    return 10 * np.log10(ratio) if ratio > 0 else float("-inf")


def snr_db(steps, reference):
    """Against the reference scaled by the gain that fits best (the tool's own)."""
    gain = np.dot(steps, reference) / np.dot(reference, reference)
    error = steps - gain * reference
    return db(np.sum((gain * reference) ** 2) / np.sum(error ** 2))


def sine_fit(x, rate, frequency):
    """The best-fitting sine of frequency and a constant, over the middle 80 %."""
    n = len(x)
    keep = slice(n // 10, n - n // 10)
    t = np.arange(n)[keep] / rate
    basis = np.stack([np.sin(2 * np.pi * frequency * t), np.cos(2 * np.pi * frequency * t),
                      np.ones_like(t)], axis=1)
    coefficients, *_ = np.linalg.lstsq(basis, x[keep], rcond=None)
    return x[keep], basis @ coefficients


def thd_n_db(steps, rate, frequency):
    x, fit = sine_fit(steps, rate, frequency)
    return db(np.sum((x - fit) ** 2) / np.sum((fit - fit.mean()) ** 2))


def band_db(error, rate, low, high):
    """The power of error from low to high Hz, in dB against full scale."""
    size = 4096
    window = np.hanning(size)
    frames = [error[i:i + size] * window for i in range(0, len(error) - size, size // 2)]
    power = np.mean([np.abs(np.fft.rfft(f)) ** 2 for f in frames], axis=0)
    power /= np.sum(window ** 2)  # per bin, as a share of the mean square
    frequencies = np.fft.rfftfreq(size, 1 / rate)
    band = (frequencies >= low) & (frequencies < high)
    return db(np.sum(power[band]) / size * 2 / FULL ** 2)


def noise_db(steps, reference):
    return db(np.mean((steps - reference * FULL) ** 2) / FULL ** 2)


def rows(tool, work, sox):
    """(what, figure text, value or None) in order."""
    out = []
    sh("espeak-ng -w speech22.wav 'the quick brown fox jumps over the lazy dog; "
       "a quiet voice prompt, then a pause, and the end of the message'", work)
    sh("sox -D speech22.wav -b 16 speech.wav gain -n -1", work)
    sh("sox -D speech.wav -r 44100 -b 16 speech44.wav", work)
    for name, rate in (("speech.wav", 22050), ("speech44.wav", 44100)):
        reference, _ = wav_mono(os.path.join(work, name))
        steps, _ = tool.convert(os.path.join(work, name))
        out.append(("speech SNR, %d Hz (dB)" % rate, snr_db(steps, reference)))

    sh("sox -D -n -r 44100 -b 16 low.wav synth 4 sine 997 vol -30dB", work)
    reference, _ = wav_mono(os.path.join(work, "low.wav"))
    steps, _ = tool.convert(os.path.join(work, "low.wav"))
    out.append(("noise floor, TPDF (dB re full scale)", noise_db(steps, reference)))
    out.append(("DC of the error (steps)", float(np.mean(steps - reference * FULL))))

    for level in (-1, -20, -40):
        sh("sox -D -n -r 48000 -c 2 -b 16 thd.wav synth 3 sine 1000 vol %ddB" % level, work)
        steps, _ = tool.convert(os.path.join(work, "thd.wav"))
        out.append(("THD+N at %d dBFS, 48 -> 44.1 kHz (dB)" % level,
                    thd_n_db(steps, 44100, 1000)))

    # The resampler's passband (48 -> 44.1 kHz: a -6 dBFS tone's level against
    # the source's) and what it leaves of a tone above the new Nyquist.
    worst = 0.0
    for frequency in (100, 1000, 5000, 10000, 15000, 19000):
        sh("sox -D -n -r 48000 -b 16 pass.wav synth 2 sine %d vol 0.5" % frequency, work)
        steps, _ = tool.convert(os.path.join(work, "pass.wav"))
        x, fit = sine_fit(steps, 44100, frequency)
        level = db(np.mean((fit - fit.mean()) ** 2) / (0.5 * (0.5 * FULL) ** 2))
        worst = max(worst, abs(level))
    out.append(("passband 100 Hz-19 kHz, 48 -> 44.1 kHz: +-dB", worst))
    sh("sox -D -n -r 44100 -b 16 high.wav synth 2 sine 9000 vol 0.5", work)
    steps, _ = tool.convert(os.path.join(work, "high.wav"), "-r", "11025")
    out.append(("9 kHz tone at 44.1 -> 11.025 kHz (dB re FS)", noise_db(steps, 0 * steps)))

    sh("sox -D -n -r 44100 -b 16 t.wav synth 0.4 sine 1000 vol 0.5 && "
       "sox -D -n -r 44100 -b 16 z.wav trim 0 1 && sox -D t.wav z.wav t.wav gap.wav && "
       "sox -D gap.wav -r 48000 gap48.wav", work)
    for name, edge in (("gap.wav", 0), ("gap48.wav", 0.003)):
        steps, _ = tool.convert(os.path.join(work, name))
        lo, hi = int((0.4 + edge) * 44100), int((1.4 - edge) * 44100)
        middle = steps[lo:hi]
        out.append(("silence%s: samples not zero" % (", 48 kHz source" if edge else ""),
                    float(np.count_nonzero(middle))))

    sh("sox -D speech22.wav -b 16 quiet.wav gain -n -40", work)
    reference, _ = wav_mono(os.path.join(work, "quiet.wav"))
    for options, label in (((), "as it is"), (("--normalize",), "--normalize")):
        steps, said = tool.convert(os.path.join(work, "quiet.wav"), *options)
        if steps is None:
            out.append(("-40 dBFS speech, %s: levels" % label, None))
            out.append(("-40 dBFS speech, %s: SNR (dB)" % label, None))
            continue
        out.append(("-40 dBFS speech, %s: levels" % label, float(len(np.unique(steps)))))
        out.append(("-40 dBFS speech, %s: SNR (dB)" % label, snr_db(steps, reference)))
        if options:
            out.append(("-40 dBFS speech, --normalize: clipped", float("clipped" in said)))

    sh("sox -D -n -r 44100 -b 16 mid.wav synth 4 sine 997 vol -20dB", work)
    reference, _ = wav_mono(os.path.join(work, "mid.wav"))
    bands = {}
    for kind in ("tpdf", "shaped"):
        steps, _ = tool.convert(os.path.join(work, "mid.wav"), "--dither=" + kind)
        if steps is None:
            steps, _ = tool.convert(os.path.join(work, "mid.wav")) if kind == "tpdf" else (None, "")
        if steps is None:
            bands[kind] = (None, None)
            continue
        error = steps - reference * FULL
        bands[kind] = (band_db(error, 44100, 1000, 6000), noise_db(steps, reference))
    if sox:
        sh("sox -D mid.wav -b 8 -e signed -t raw sox.raw dither -s", work)
        steps = np.fromfile(os.path.join(work, "sox.raw"), dtype=np.int8).astype(np.float64)
        bands["sox -s"] = (band_db(steps - reference * FULL, 44100, 1000, 6000),
                           noise_db(steps, reference))
    for kind, (band, total) in bands.items():
        out.append(("noise 1-6 kHz, %s, 44.1 kHz (dB re FS)" % kind, band))
        out.append(("noise in all, %s, 44.1 kHz (dB re FS)" % kind, total))

    sh("sox -D -n -r 44100 -b 16 top.wav synth 3 sine 1000 vol -1dB", work)
    for kind in ("tpdf", "shaped"):
        steps, said = tool.convert(os.path.join(work, "top.wav"), "--dither=" + kind)
        value = None if steps is None else float(np.count_nonzero((steps == 127) | (steps == -128)))
        out.append(("-1 dBFS sine 3 s, %s: at the ends" % kind, value))
    if sox:
        sh("sox -D top.wav -b 8 -e signed -t raw soxtop.raw dither -s", work)
        steps = np.fromfile(os.path.join(work, "soxtop.raw"), dtype=np.int8)
        out.append(("-1 dBFS sine 3 s, sox -s: at the ends",
                    float(np.count_nonzero((steps == 127) | (steps == -128)))))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--dir", help="where the sources go (default: a new temporary one)")
    args = parser.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="zaiff-quality-")
    tool = Tool(os.path.abspath(args.cli), work)
    table = rows(tool, work, shutil.which("sox") is not None)
    print("Sound quality of zorvane-aiff convert against a float64 reference")
    for what, value in table:
        text = "-" if value is None else ("%.2f" % value if abs(value) < 1000 else "%.0f" % value)
        print("%-46s %10s" % (what, text))
    figures = dict(table)
    failed = False

    def check(name, ok, text):
        nonlocal failed
        if figures.get(name) is None:
            return
        failed |= not goal(ok(figures[name]), text % figures[name])

    # TPDF of one step: a rounding error of 1/12 and a dither of 1/6 step squared.
    limit = db(0.25 / FULL ** 2)
    check("noise floor, TPDF (dB re full scale)", lambda v: abs(v - limit) < 0.2,
          "TPDF's noise floor at the limit of 8 bits, %.2f dB (%%.2f)" % limit)
    check("DC of the error (steps)", lambda v: abs(v) < 0.01, "no offset (%.3f steps)")
    check("silence: samples not zero", lambda v: v == 0, "digital silence is exact zeros (%.0f)")
    check("silence, 48 kHz source: samples not zero", lambda v: v == 0,
          "digital silence is exact zeros through the resampler (%.0f)")
    check("-40 dBFS speech, --normalize: levels", lambda v: v >= 190,
          "--normalize uses >= 190 levels of a -40 dBFS passage (%.0f)")
    check("-40 dBFS speech, --normalize: SNR (dB)", lambda v: v >= 27,
          "--normalize gives >= 27 dB SNR on a -40 dBFS passage (%.1f)")
    check("-40 dBFS speech, --normalize: clipped", lambda v: v == 0,
          "--normalize clips nothing (%.0f)")
    if figures.get("noise 1-6 kHz, shaped, 44.1 kHz (dB re FS)") is not None:
        gain = (figures["noise 1-6 kHz, tpdf, 44.1 kHz (dB re FS)"] -
                figures["noise 1-6 kHz, shaped, 44.1 kHz (dB re FS)"])
        failed |= not goal(gain >= 12, "shaped has >= 12 dB less noise than TPDF from 1 to "
                           "6 kHz (%.1f dB less)" % gain)
    check("-1 dBFS sine 3 s, shaped: at the ends", lambda v: v <= 10,
          "shaped: <= 10 samples at the ends on 3 s of a -1 dBFS sine (%.0f)")
    if not args.dir:
        shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
