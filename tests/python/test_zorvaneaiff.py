# SPDX-License-Identifier: MIT
# The Python module over the shared library: conversions with every kind of
# path, the errors and what they carry, and recordings through ALSA from a
# private PulseAudio server's null sink (silence, so every sample is known).
import ctypes
import errno
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

import zorvaneaiff
from zorvaneaiff import (
    BusyError,
    DestinationError,
    DeviceError,
    DeviceOpenError,
    Recorder,
    SourceError,
    ZorvaneAIFFError,
)

RATE = 11025


def wav(samples: bytes, rate: int = RATE) -> bytes:
    """A canonical 44-byte-header WAV file of unsigned 8-bit mono samples."""
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate, 1, 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
    body += b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def ieee_extended(value: int) -> bytes:
    exponent = value.bit_length() - 1
    return struct.pack(">HQ", 16383 + exponent, value << (63 - exponent))


def aiff(samples: bytes, rate: int) -> bytes:
    """What the library writes for the given signed samples."""
    comm = struct.pack(">hIh", 1, len(samples), 8) + ieee_extended(rate)
    ssnd = struct.pack(">II", 0, 0) + samples
    form = b"AIFF" + b"COMM" + struct.pack(">I", 18) + comm
    form += b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    return b"FORM" + struct.pack(">I", len(form)) + form


def signed(samples: bytes) -> bytes:
    return bytes(b ^ 0x80 for b in samples)


SAMPLES = bytes(range(256)) * 3


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param(str, id="str"),
        pytest.param(pathlib.Path, id="PathLike"),
        pytest.param(os.fsencode, id="bytes"),
    ],
)
@pytest.mark.parametrize("name", ["plain", "naïve ✓", "note \U0001f3b5"])
def test_convert_takes_every_kind_of_path(tmp_path, kind, name):
    source = tmp_path / f"{name}.wav"
    source.write_bytes(wav(SAMPLES, 22050))
    zorvaneaiff.convert(kind(str(source)), kind(str(tmp_path / f"{name}.aiff")))
    assert (tmp_path / f"{name}.aiff").read_bytes() == aiff(signed(SAMPLES), 22050)


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param(lambda b: b, id="bytes"),
        pytest.param(os.fsdecode, id="str"),
        pytest.param(lambda b: pathlib.Path(os.fsdecode(b)), id="PathLike"),
    ],
)
@pytest.mark.parametrize(
    "source, destination",
    [
        pytest.param(b"bad\xff\x80.wav", b"x\x80\xff.aiff", id="0xFF and 0x80"),
        pytest.param(b"\xc0\xaf.wav", b"\xe6\x97.aiff", id="overlong and cut short"),
        pytest.param(b"\xc3\xc3\xa9.wav", b"\xc3\xa9\xa9.aiff", id="beside a character"),
    ],
)
def test_convert_takes_names_that_are_not_utf8(tmp_path, kind, source, destination):
    folder = os.fsencode(tmp_path)
    with open(os.path.join(folder, source), "wb") as f:
        f.write(wav(SAMPLES))
    zorvaneaiff.convert(kind(os.path.join(folder, source)), kind(os.path.join(folder, destination)))
    assert sorted(os.listdir(folder)) == sorted([source, destination])
    with open(os.path.join(folder, destination), "rb") as f:
        assert f.read() == aiff(signed(SAMPLES), RATE)


def test_convert_replaces_an_existing_destination(tmp_path):
    (tmp_path / "in.wav").write_bytes(wav(SAMPLES))
    (tmp_path / "out.aiff").write_bytes(b"old contents")
    zorvaneaiff.convert(tmp_path / "in.wav", tmp_path / "out.aiff")
    assert (tmp_path / "out.aiff").read_bytes() == aiff(signed(SAMPLES), RATE)


def missing_source(d):
    return d / "in.wav", d / "out.aiff"


def short_source(d):
    (d / "in.wav").write_bytes(b"RIFF\0\0\0\0WAVE")
    return d / "in.wav", d / "out.aiff"


def destination_in_missing_folder(d):
    (d / "in.wav").write_bytes(wav(SAMPLES))
    return d / "in.wav", d / "missing" / "out.aiff"


def destination_is_the_source(d):
    (d / "in.wav").write_bytes(wav(SAMPLES))
    return d / "in.wav", os.path.join(str(d), ".", "in.wav")


@pytest.mark.parametrize(
    "setup, error, code, reason, concerned, says",
    [
        (missing_source, SourceError, 4, errno.ENOENT, 0, "(No such file or directory)"),
        (short_source, SourceError, 4, errno.ENODATA, 0, "(No data available)"),
        (destination_in_missing_folder, DestinationError, 5, errno.ENOENT, 1,
         "(No such file or directory)"),
        (destination_is_the_source, DestinationError, 5, errno.EINVAL, 1,
         ": is the source file; not overwritten [code 5]"),
    ],
)
def test_convert_failures_carry_code_reason_and_path(tmp_path, setup, error, code, reason,
                                                    concerned, says):
    paths = setup(tmp_path)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}

    with pytest.raises(error) as caught:
        zorvaneaiff.convert(*paths)

    e = caught.value
    assert isinstance(e, ZorvaneAIFFError) and isinstance(e, OSError)
    assert e.code == code
    assert (e.errno, e.strerror) == (reason, os.strerror(reason))
    assert e.filename == str(paths[concerned])
    assert str(e).startswith(f"{paths[concerned]}: ") and f"[code {code}]" in str(e)
    assert says in str(e)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def header(tag=1, channels=1, rate=RATE, bits=8, fmt_extra=b"", data_size=None,
           samples=SAMPLES, before_data=b"", after_data=b""):
    """A WAV file field by field, for sources the library would misread."""
    align = channels * ((bits + 7) // 8)
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + fmt_extra
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + before_data
    size = len(samples) if data_size is None else data_size
    body += b"data" + struct.pack("<I", size) + samples + after_data
    return b"RIFF" + struct.pack("<I", len(body)) + body


@pytest.mark.parametrize(
    "content, says",
    [
        pytest.param(header(channels=2, rate=96000, bits=24, samples=bytes(18)),
                     "24-bit samples", id="24-bit 96 kHz stereo"),
        pytest.param(header(bits=16), "16-bit samples", id="16-bit"),
        pytest.param(header(channels=2), "2 channels", id="stereo"),
        pytest.param(header(rate=8000), "rate 8000 Hz", id="8000 Hz"),
        pytest.param(header(tag=3, bits=32), "not PCM", id="float"),
        pytest.param(header(after_data=b"junk" + struct.pack("<I", 4) + b"tail"),
                     "the data size says 768 bytes, but 780 follow", id="trailing chunk"),
        pytest.param(header(before_data=b"LIST" + struct.pack("<I", 4) + b"INFO"),
                     "not the plain 44-byte header", id="LIST chunk"),
        pytest.param(b"plain text, long enough to be taken for a header\n" * 2,
                     "not a WAV file", id="text"),
    ],
)
def test_convert_refuses_what_the_library_would_misread(tmp_path, content, says):
    source = tmp_path / "in.wav"
    source.write_bytes(content)
    with pytest.raises(SourceError) as caught:
        zorvaneaiff.convert(source, tmp_path / "out.aiff")
    e = caught.value
    assert (e.code, e.filename) == (4, str(source))
    assert says in str(e) and '"zorvane-aiff convert"' in str(e) and "force=True" in str(e)
    assert not (tmp_path / "out.aiff").exists()
    # force=True: the library's own reading, every byte after the header a sample.
    zorvaneaiff.convert(source, tmp_path / "out.aiff", force=True)
    samples = content[44:]
    assert (tmp_path / "out.aiff").read_bytes()[54:54 + len(samples)] == signed(samples)


def test_convert_refuses_a_source_it_cannot_look_at_first(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # In a process of its own, so that a conversion that waits for a writer
    # cannot hang the suite.
    probe = ("import sys, zorvaneaiff\n"
             "try:\n"
             "    zorvaneaiff.convert(sys.argv[1], sys.argv[2])\n"
             "except zorvaneaiff.SourceError as e:\n"
             "    print(e.code, 'not a regular file' in str(e))\n")
    run = subprocess.run([sys.executable, "-c", probe, str(fifo), str(tmp_path / "out.aiff")],
                         capture_output=True, text=True, timeout=20)
    assert run.stdout == "4 True\n", run.stderr
    assert not (tmp_path / "out.aiff").exists()


@pytest.mark.parametrize(
    "path",
    [
        pytest.param("a\0b.aiff", id="embedded NUL"),
        pytest.param(b"a\0b.aiff", id="embedded NUL in bytes"),
        pytest.param("\ud800.aiff", id="lone high surrogate"),
        pytest.param("\udc7a.aiff", id="lone surrogate that stands for no byte"),
    ],
)
def test_paths_the_library_cannot_take_are_refused_before_calling_it(tmp_path, path):
    (tmp_path / "in.wav").write_bytes(wav(SAMPLES))
    with pytest.raises(ValueError):
        zorvaneaiff.convert(tmp_path / "in.wav", path)
    assert os.listdir(tmp_path) == ["in.wav"]


# Recording. ALSA reads its configuration once per process, so HOME points
# at a folder of our own, with the private server's PCM in its .asoundrc,
# before the first device is opened.


@pytest.fixture(scope="module")
def alsa_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    sock = home / "native"
    (home / ".asoundrc").write_text(
        f'pcm.zpulse {{ type pulse server "unix:{sock}" device "zsink.monitor" }}\n'
    )
    saved = {k: os.environ.get(k) for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH",
                                            "PULSE_SERVER", "AUDIODEV")}
    os.environ.update(HOME=str(home), XDG_RUNTIME_DIR=str(home), PULSE_RUNTIME_PATH=str(home),
                      PULSE_SERVER=f"unix:{sock}")
    yield home
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(scope="module")
def pulse(alsa_home):
    if shutil.which("pulseaudio") is None:
        pytest.fail("pulseaudio is needed (scripts/install-deps.sh --tests)")
    sock = alsa_home / "native"
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
         "--system=false",
         "-L", "module-null-sink sink_name=zsink rate=11025 format=u8 channels=1",
         "-L", f"module-native-protocol-unix auth-anonymous=1 socket={sock}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(str(sock))
            break
        except OSError:
            if time.monotonic() > deadline or server.poll() is not None:
                server.kill()
                pytest.fail("the private PulseAudio server did not come up")
            time.sleep(0.05)
    yield "zpulse"
    server.terminate()
    server.wait(timeout=10)


def recorded_seconds(path: pathlib.Path) -> int:
    """The whole seconds a finished recording holds; checks its header counts
    exactly them, and that the silence came through as signed zeros."""
    data = path.read_bytes()
    seconds, rest = divmod(len(data) - 54, RATE)
    assert rest == 0
    assert data[:54] == aiff(bytes(seconds * RATE), RATE)[:54]
    assert data[54:] == bytes(seconds * RATE)
    return seconds


def test_recorder_returns_the_seconds_in_the_file(tmp_path, pulse, monkeypatch):
    monkeypatch.setenv("AUDIODEV", pulse)
    with Recorder(tmp_path / "take.aiff") as take:
        assert take.running
        deadline = time.monotonic() + 15
        # A new server's sink takes a while before its monitor delivers.
        while os.path.getsize(tmp_path / "take.aiff") < 54 + RATE and time.monotonic() < deadline:
            time.sleep(0.1)
    assert not take.running
    assert take.seconds >= 1
    assert take.seconds == recorded_seconds(tmp_path / "take.aiff")
    assert take.stop() == take.seconds


def test_one_recording_at_a_time(tmp_path, pulse, monkeypatch):
    monkeypatch.setenv("AUDIODEV", pulse)
    with Recorder(tmp_path / "first.aiff") as first:
        with pytest.raises(BusyError) as caught:
            Recorder(tmp_path / "second.aiff").start()
        assert caught.value.code == 6
        assert str(caught.value) == (f"{tmp_path / 'second.aiff'}: another recording runs (into "
                                     f"{tmp_path / 'first.aiff'}); one runs at a time in a "
                                     "process [code 6]")
        assert first.running
        with pytest.raises(BusyError) as caught:
            first.start()
        assert "this recording runs already" in str(caught.value)
    assert first.seconds == recorded_seconds(tmp_path / "first.aiff")
    assert not (tmp_path / "second.aiff").exists()


def test_device_that_cannot_be_opened_leaves_nothing_open(tmp_path, alsa_home, monkeypatch):
    monkeypatch.setenv("AUDIODEV", "zaiff_no_such_device")
    recorder = Recorder(tmp_path / "take.aiff")
    with pytest.raises(DeviceOpenError) as caught:
        with recorder:
            pytest.fail("the block ran without a device")
    assert isinstance(caught.value, DeviceError)
    assert caught.value.code == 1
    assert caught.value.filename == str(tmp_path / "take.aiff")
    assert not recorder.running and recorder.stop() == 0
    # The library keeps a file it opened for a failed start until a stop; the
    # module stops it, so what is there is a finished empty recording, never
    # the placeholder of one still open.
    if (tmp_path / "take.aiff").exists():
        assert recorded_seconds(tmp_path / "take.aiff") == 0
    # A file that cannot be created: the system's reason comes with it.
    with pytest.raises(DestinationError) as caught:
        Recorder(tmp_path / "missing" / "take.aiff").start()
    assert caught.value.code == 5
    assert caught.value.errno == errno.ENOENT


def test_start_refuses_a_fifo_without_blocking(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # In a process of its own, so that a start that blocks cannot hang the suite.
    probe = ("import errno, sys, zorvaneaiff\n"
             "try:\n"
             "    zorvaneaiff.Recorder(sys.argv[1]).start()\n"
             "except zorvaneaiff.DestinationError as e:\n"
             "    print(e.code, errno.errorcode[e.errno])\n")
    run = subprocess.run([sys.executable, "-c", probe, str(fifo)], capture_output=True,
                         text=True, timeout=20)
    assert run.stdout == "5 EINVAL\n", run.stderr


def test_stop_raises_recording_cut_short_with_the_seconds_kept(tmp_path, pulse):
    # Room for the header and one second: the second one's write fails with EFBIG.
    probe = ("import errno, resource, sys, time, zorvaneaiff\n"
             "limit = 54 + 11025 + 100\n"
             "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
             "take = zorvaneaiff.Recorder(sys.argv[1]).start()\n"
             "time.sleep(6)\n"
             "try:\n"
             "    take.stop()\n"
             "except zorvaneaiff.RecordingCutShort as e:\n"
             "    print(errno.errorcode[e.errno], e.seconds, take.seconds)\n")
    run = subprocess.run([sys.executable, "-c", probe, str(tmp_path / "take.aiff")],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, AUDIODEV=pulse))
    assert run.stdout == "EFBIG 1 1\n", run.stderr
    assert recorded_seconds(tmp_path / "take.aiff") == 1


def test_a_forked_child_that_exits_leaves_the_recording_to_its_parent(tmp_path, pulse,
                                                                      monkeypatch):
    monkeypatch.setenv("AUDIODEV", pulse)
    path = tmp_path / "take.aiff"
    libc = ctypes.CDLL(None)
    with Recorder(path) as take:
        deadline = time.monotonic() + 15
        while os.path.getsize(path) < 54 + RATE and time.monotonic() < deadline:
            time.sleep(0.1)
        child = os.fork()
        if child == 0:
            libc.exit(0)  # as a child leaves normally: exit handlers and unload run
        deadline = time.monotonic() + 20
        while os.waitpid(child, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                pytest.fail("the forked child did not exit")
            time.sleep(0.05)
        grown = os.path.getsize(path) + 2 * RATE
        while os.path.getsize(path) < grown and time.monotonic() < deadline + 15:
            time.sleep(0.1)
    assert take.seconds >= 3
    assert take.seconds == recorded_seconds(path)
