# SPDX-License-Identifier: MIT
# Copyright (c) 2026 The ZorvaneAIFF authors
"""Convert WAV files into 8-bit mono AIFF files, and record into them.

A thin layer over the shared library libzorvaneaiff.so.1 (through ctypes):

    import zorvaneaiff

    zorvaneaiff.convert("voice.wav", "voice.aiff")   # 8-bit mono PCM WAV only

    with zorvaneaiff.Recorder("take.aiff") as take:
        input("Recording; press Enter to stop ")
    print(take.seconds, "seconds recorded")

Failures raise a subclass of ZorvaneAIFFError, an OSError that carries the
library's result code (``code``) and, where the system gave one, the errno
reason (``errno``, ``strerror``) and the path (``filename``).

The library is found by its name, libzorvaneaiff.so.1, as the dynamic loader
finds it; the environment variable ZORVANEAIFF_LIBRARY names another file to
load instead (a build tree's, for instance).
"""

from __future__ import annotations

import ctypes
import errno
import os
import stat
import struct
import threading
from types import TracebackType
from typing import Dict, List, Optional, Type, Union

__all__ = [
    "AIFF_OK",
    "AIFF_ERR_OPEN",
    "AIFF_ERR_ADDBUFFER",
    "AIFF_ERR_START",
    "AIFF_ERR_SOURCE",
    "AIFF_ERR_DEST",
    "AIFF_ERR_BUSY",
    "ZorvaneAIFFError",
    "DeviceError",
    "DeviceOpenError",
    "DeviceBufferError",
    "DeviceStartError",
    "SourceError",
    "DestinationError",
    "BusyError",
    "RecordingCutShort",
    "convert",
    "Recorder",
]

__version__ = "1.1.0"

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

AIFF_OK = 999
AIFF_ERR_OPEN = 1
AIFF_ERR_ADDBUFFER = 2
AIFF_ERR_START = 3
AIFF_ERR_SOURCE = 4
AIFF_ERR_DEST = 5
AIFF_ERR_BUSY = 6

LIBRARY_ENV = "ZORVANEAIFF_LIBRARY"
LIBRARY_SONAME = "libzorvaneaiff.so.1"


class ZorvaneAIFFError(OSError):
    """A result code other than AIFF_OK.

    ``code`` is the library's result code; ``errno`` and ``strerror`` the
    system's reason when there was one (``errno`` is None otherwise), and
    ``filename`` the path concerned.
    """

    description = "the library failed"

    def __init__(self, code: int, error: int = 0, filename: Optional[str] = None,
                 why: Optional[str] = None) -> None:
        reason = os.strerror(error) if error else why or self.description
        if error:
            super().__init__(error, reason, filename)
        else:
            super().__init__(reason)
            self.strerror = reason
            self.filename = filename
        self.code = code
        # What the module knows better than the errno: said instead of it.
        self.why = why

    def __str__(self) -> str:
        where = f"{self.filename}: " if self.filename is not None else ""
        if self.why is not None:
            return f"{where}{self.why} [code {self.code}]"
        detail = f" ({self.strerror})" if self.errno else ""
        return f"{where}{self.description}{detail} [code {self.code}]"


class DeviceError(ZorvaneAIFFError):
    """The capture device would not record (codes 1 to 3)."""

    description = "the capture device would not record"


class DeviceOpenError(DeviceError):
    """AIFF_ERR_OPEN: the capture device could not be opened."""

    description = "the capture device could not be opened"


class DeviceBufferError(DeviceError):
    """AIFF_ERR_ADDBUFFER: the capture buffer could not be queued."""

    description = "the capture buffer could not be queued"


class DeviceStartError(DeviceError):
    """AIFF_ERR_START: capture could not be started."""

    description = "capture could not be started"


class SourceError(ZorvaneAIFFError):
    """AIFF_ERR_SOURCE: the source cannot be opened, is too short, or a read
    failed; or (raised before the library is called) it is not a WAV file
    the library reads as it is (see convert())."""

    description = "the source cannot be read as a WAV file"


class DestinationError(ZorvaneAIFFError):
    """AIFF_ERR_DEST: the destination cannot be created, written or closed, or is the source."""

    description = "the destination cannot be written"


class BusyError(ZorvaneAIFFError):
    """AIFF_ERR_BUSY: a recording is already running, or the file is being
    recorded into (for convert, the destination)."""

    description = "busy: a recording holds it"


class RecordingCutShort(OSError):
    """Raised by Recorder.stop() when the recording ended before the stop: a
    write failed (errno ENOSPC, EFBIG, EIO, ...) or the capture device went
    away (ENODEV). The file is finished all the same; ``seconds`` holds the
    whole seconds in it."""

    def __init__(self, error: int, seconds: int, filename: Optional[str] = None) -> None:
        super().__init__(error, os.strerror(error), filename)
        self.seconds = seconds

    def __str__(self) -> str:
        where = f"{self.filename}: " if self.filename is not None else ""
        return (f"{where}the recording was cut short ({self.strerror}); "
                f"{self.seconds} whole seconds kept")


_ERRORS: Dict[int, Type[ZorvaneAIFFError]] = {
    AIFF_ERR_OPEN: DeviceOpenError,
    AIFF_ERR_ADDBUFFER: DeviceBufferError,
    AIFF_ERR_START: DeviceStartError,
    AIFF_ERR_SOURCE: SourceError,
    AIFF_ERR_DEST: DestinationError,
    AIFF_ERR_BUSY: BusyError,
}


def _load() -> ctypes.CDLL:
    name = os.environ.get(LIBRARY_ENV) or LIBRARY_SONAME
    try:
        library = ctypes.CDLL(name, use_errno=True)
    except OSError as e:
        raise ImportError(
            f"zorvaneaiff: cannot load {name} ({e}); install libzorvaneaiff1, or set "
            f"{LIBRARY_ENV} to the library's path"
        ) from e
    path_type = ctypes.POINTER(ctypes.c_uint16)
    library.Wave2Aiff.argtypes = [path_type, path_type]
    library.Wave2Aiff.restype = ctypes.c_int32
    library.AIFFRecorderStart.argtypes = [path_type]
    library.AIFFRecorderStart.restype = ctypes.c_int32
    library.AIFFRecorderStop.argtypes = []
    library.AIFFRecorderStop.restype = ctypes.c_uint32
    return library


_library = _load()


def _path_units(path: StrPath) -> "ctypes.Array[ctypes.c_uint16]":
    """The path as the library takes it: zero-terminated UTF-16 units.

    A file name is bytes; the library reads UTF-16 as UTF-8 bytes, with the
    lone surrogates U+DC80..U+DCFF standing for bytes that are not UTF-8, as
    os.fsdecode() gives them. So a bytes path, or a str from os.listdir() or
    os.fsdecode(), names the same file here as it does for open().
    """
    name = os.fspath(path)
    if isinstance(name, str):
        try:
            name = name.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError as e:
            # A lone surrogate that stands for no byte: no file has this name.
            raise ValueError(f"{name!r}: not a file name (a lone surrogate)") from e
    if b"\0" in name:
        raise ValueError(f"{name!r}: embedded null character in path")
    encoded = name.decode("utf-8", "surrogateescape").encode("utf-16-le", "surrogatepass")
    units = (ctypes.c_uint16 * (len(encoded) // 2 + 1))()
    ctypes.memmove(units, encoded, len(encoded))
    return units


def _display(path: StrPath) -> str:
    return os.fsdecode(os.fspath(path))


def _raise_for(code: int, error: int, filename: Optional[str]) -> None:
    why = None
    # The library's EINVAL for a destination is its refusal of the source
    # itself (a null path, its other cause, cannot come from here).
    if code == AIFF_ERR_DEST and error == errno.EINVAL:
        why = "is the source file; not overwritten"
    raise _ERRORS.get(code, ZorvaneAIFFError)(code, error, filename, why)


# The library reads one header, the canonical 44-byte WAV one: the rate at
# byte 24, the sample bytes' count at byte 40, and every byte after it as an
# unsigned 8-bit mono sample.
_WAVE_HEADER_BYTES = 44
_RATES_KEPT = (11025, 22050, 44100)


def _misread(header: bytes, length: int) -> List[str]:
    """What the library would get wrong of a file that starts with the 44
    bytes of header and is length bytes long: a phrase each, none for the
    WAV it reads as it is. The command-line tool's check, reduced to what a
    refusal needs to say: ctypes reaches only the library, which checks
    nothing."""
    if header[0:4] != b"RIFF" or header[8:16] != b"WAVEfmt ":
        return ["not a WAV file: its bytes after the first 44 would become noise"]
    fmt_size, tag, channels, rate = struct.unpack_from("<IHHI", header, 16)
    (bits,) = struct.unpack_from("<H", header, 34)
    faults = []
    if tag != 1:
        faults.append(f"format tag {tag:#x}, not PCM: its bytes would become noise")
    if bits != 8:
        faults.append(f"{bits}-bit samples: each byte would become a sample (noise)")
    if channels != 1:
        faults.append(f"{channels} channels: they would play one after another")
    if rate not in _RATES_KEPT:
        faults.append(f"rate {rate} Hz: the AIFF would declare 44100 Hz")
    (data_size,) = struct.unpack_from("<I", header, 40)
    following = length - _WAVE_HEADER_BYTES
    if fmt_size != 16 or header[36:40] != b"data":
        faults.append("not the plain 44-byte header: the AIFF would take its length from "
                      "bytes 40-43 and other chunks' bytes as samples")
    elif following != data_size and not (following == data_size + 1 and data_size % 2):
        # An odd data chunk's pad byte is the pad byte the AIFF file needs.
        faults.append(f"the data size says {data_size} bytes, but {following} follow the header")
    return faults


def convert(source: StrPath, destination: StrPath, *, force: bool = False) -> None:
    """Convert the WAV file ``source`` into the AIFF file ``destination``.

    As the library's Wave2Aiff does: every byte after the first 44 becomes a
    sample, and the rate declared is 11025 or 22050 Hz when the source has
    that rate and 44100 Hz otherwise. An existing destination is replaced
    only once the new file is complete.

    That is right for one kind of source alone: a WAV file of 8-bit mono PCM
    at one of those rates, with the plain 44-byte header. Any other source
    (16-bit or stereo samples, another rate, more chunks, a FIFO) is refused
    with SourceError saying what the result would get wrong; the
    command-line tool, ``zorvane-aiff convert``, decodes and converts such a
    file. force=True converts it all the same, exactly as the library does.
    The file checked is the file converted: the library is given the open
    descriptor, not the name again.

    Raises SourceError, DestinationError (also when ``destination`` is the
    source file) or BusyError (the destination is being recorded into);
    ValueError for a path the library cannot take.
    """
    source_units = _path_units(source)
    destination_units = _path_units(destination)
    if force:
        _convert(source_units, destination_units, source, destination)
        return
    try:
        fd = os.open(source, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        raise SourceError(AIFF_ERR_SOURCE, e.errno or 0, _display(source)) from None
    try:
        _convert_checked(fd, source, destination_units, destination)
    finally:
        os.close(fd)


def _convert_checked(fd: int, source: StrPath, destination_units: "ctypes.Array[ctypes.c_uint16]",
                     destination: StrPath) -> None:
    shown = _display(source)
    found = os.fstat(fd)
    if not stat.S_ISREG(found.st_mode):
        faults = ["not a regular file: its header cannot be read before the library reads it"]
    else:
        header = os.pread(fd, _WAVE_HEADER_BYTES, 0)
        # A source shorter than the header is the library's to refuse (ENODATA).
        faults = _misread(header, found.st_size) if len(header) == _WAVE_HEADER_BYTES else []
    if faults:
        raise SourceError(AIFF_ERR_SOURCE, 0, shown,
                          "the library would misread it: " + "; ".join(faults) +
                          "; \"zorvane-aiff convert\" converts it, force=True keeps the "
                          "library's reading")
    _convert(_path_units(f"/proc/self/fd/{fd}"), destination_units, source, destination)


def _convert(source_units: "ctypes.Array[ctypes.c_uint16]",
             destination_units: "ctypes.Array[ctypes.c_uint16]", source: StrPath,
             destination: StrPath) -> None:
    ctypes.set_errno(0)
    code = _library.Wave2Aiff(source_units, destination_units)
    error = ctypes.get_errno()
    if code != AIFF_OK:
        concerned = source if code == AIFF_ERR_SOURCE else destination
        _raise_for(code, error, _display(concerned))


# The library records one file at a time and wants start and stop kept apart;
# this lock keeps the Python threads of one process from calling them at once.
_recorder_lock = threading.Lock()
# The Recorder whose recording runs, so that a second start can say so: the
# library's AIFF_ERR_BUSY (EBUSY) is the same for a file another holds.
_running: Optional["Recorder"] = None


def _forget_in_child() -> None:
    # A forked child's library forgets its parent's recording.
    global _running
    _running = None


os.register_at_fork(after_in_child=_forget_in_child)


class Recorder:
    """A recording of the capture device into the AIFF file ``path``.

    8-bit mono at 11025 samples per second, whole seconds only. On Linux the
    device is the ALSA PCM named by the AUDIODEV environment variable, or
    ALSA's "default". Use it as a context manager; on leaving the block the
    recording stops and ``seconds`` holds the whole seconds in the file:

        with Recorder("take.aiff") as take:
            time.sleep(5)
        print(take.seconds)

    or call start() and stop(). One recording runs at a time in a process:
    starting a second raises BusyError.
    """

    def __init__(self, path: StrPath) -> None:
        self.path = path
        self.seconds: Optional[int] = None
        self._running = False

    def start(self) -> "Recorder":
        """Create the file and start capture. Raises DeviceError,
        DestinationError or BusyError; after a failure nothing is left open."""
        global _running
        if self._running:
            raise BusyError(AIFF_ERR_BUSY, 0, _display(self.path), "this recording runs already")
        units = _path_units(self.path)
        with _recorder_lock:
            other = _running
            if other is None:
                ctypes.set_errno(0)
                code = _library.AIFFRecorderStart(units)
                error = ctypes.get_errno()
                if code in (AIFF_ERR_OPEN, AIFF_ERR_ADDBUFFER, AIFF_ERR_START):
                    # A start that opened the file but no device may keep the file
                    # open until a stop, which nothing else would ever call here.
                    _library.AIFFRecorderStop()
                if code == AIFF_OK:
                    _running = self
        if other is not None:
            raise BusyError(AIFF_ERR_BUSY, 0, _display(self.path),
                            f"another recording runs (into {_display(other.path)}); "
                            "one runs at a time in a process")
        if code != AIFF_OK:
            _raise_for(code, error, _display(self.path))
        self._running = True
        self.seconds = None
        return self

    def stop(self) -> int:
        """End the recording, finish the file, and return the whole seconds
        in it (also kept in ``seconds``). Stopping twice returns the count
        again.

        Raises RecordingCutShort, after finishing the file, when sound was
        lost: appending ended before the stop (a full disk, a failed write,
        a capture device that went away)."""
        global _running
        if self._running:
            with _recorder_lock:
                ctypes.set_errno(0)
                self.seconds = int(_library.AIFFRecorderStop())
                error = ctypes.get_errno()
                _running = None
            self._running = False
            if error:
                raise RecordingCutShort(error, self.seconds, _display(self.path))
        return self.seconds if self.seconds is not None else 0

    @property
    def running(self) -> bool:
        return self._running

    def __enter__(self) -> "Recorder":
        return self.start()

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.stop()
