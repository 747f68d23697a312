// SPDX-License-Identifier: MIT
/*
 * ZorvaneAIFF: 8-bit mono PCM into AIFF files.
 *
 * Every AIFF file the library writes has the same 54-byte header (one COMM
 * chunk, one SSND chunk, signed 8-bit mono samples) followed directly by the
 * sample bytes. The library keeps no configuration and writes no log; each
 * function returns an integer result, and success is AIFF_OK (999), not 0.
 */
#ifndef ZORVANEAIFF_H
#define ZORVANEAIFF_H

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
#elif !defined(__cplusplus)
#include <uchar.h>
#endif

#if defined(_WIN32)
#if defined(ZORVANEAIFF_BUILDING)
#define ZAIFF_API __declspec(dllexport)
#else
#define ZAIFF_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZAIFF_API __attribute__((visibility("default")))
#else
#define ZAIFF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Paths are zero-terminated UTF-16 strings of 16-bit units. On Windows that is
 * wchar_t, so L"..." literals and the system's wide strings pass as they are;
 * elsewhere it is char16_t (u"..." literals). AIFF_TEXT("x") spells a literal
 * of the right kind on every platform.
 *
 * On Linux a path becomes UTF-8 bytes for the file system. A name whose bytes
 * are not UTF-8 is spelled with the lone surrogate U+DC00 + byte (U+DC80..
 * U+DCFF) for each byte that is not part of a well-formed sequence, as
 * Python's "surrogateescape" does. A path that spells no name is refused with
 * EILSEQ: a lone surrogate outside U+DC80..U+DCFF, or escaped bytes that
 * together form well-formed UTF-8 (that name has its own spelling), so no two
 * paths name one file.
 *
 * u"..." came with C11 (GCC also takes it in gnu99). Strict C99 has no such
 * literal, so there AIFF_TEXT stops the compilation with a message saying so;
 * the rest of this header works in C99, with paths built as AIFFWChar arrays.
 */
#if defined(_WIN32)
typedef wchar_t AIFFWChar;
#define AIFF_TEXT(s) L##s
#else
typedef char16_t AIFFWChar;
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L) || \
    (defined(__GNUC__) && !defined(__clang__) && !defined(__STRICT_ANSI__) &&             \
     defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define AIFF_TEXT(s) u##s
#else
/* One string literal, as _Pragma takes no concatenation. */
/* clang-format off */
#define AIFF_TEXT(s) _Pragma("GCC error \"AIFF_TEXT needs the u-prefixed literals of C11: compile with -std=c11 or later, or spell the path as an AIFFWChar array\"") AIFF_TEXT_needs_C11
/* clang-format on */
#endif
#endif

/*
 * Result codes. Success is 999, not 0; every other value names what went
 * wrong. AIFFRecorderStop returns a count instead.
 *
 *   AIFF_OK             success
 *   AIFF_ERR_OPEN       the capture device could not be opened
 *   AIFF_ERR_ADDBUFFER  the capture buffer could not be queued
 *   AIFF_ERR_START      capture could not be started
 *   AIFF_ERR_SOURCE     the source cannot be opened, is shorter than 44 bytes,
 *                       a read failed, or its length changed while it was read
 *   AIFF_ERR_DEST       the destination cannot be created, written or closed,
 *                       or is the source itself
 *   AIFF_ERR_BUSY       a recording is already running, or the file is being
 *                       recorded into (by this process or another); for
 *                       Wave2Aiff, the destination is a file being recorded
 */
#define AIFF_OK 999
#define AIFF_ERR_OPEN 1
#define AIFF_ERR_ADDBUFFER 2
#define AIFF_ERR_START 3
#define AIFF_ERR_SOURCE 4
#define AIFF_ERR_DEST 5
#define AIFF_ERR_BUSY 6

/*
 * Wave2Aiff: converts an 8-bit mono PCM WAV file into an AIFF file.
 *
 * The rate is taken from byte 24 of the source and the data size from byte
 * 40; nothing else of the header is read. Every byte from offset 44 to the end
 * of the source becomes one signed sample (top bit inverted), so a longer
 * header or trailing chunks are carried over as samples. The file declares
 * 11,025 or 22,050 Hz when the source has that rate, and 44,100 Hz otherwise.
 *
 * Returns AIFF_OK, AIFF_ERR_SOURCE, AIFF_ERR_DEST or AIFF_ERR_BUSY.
 *
 * The source is read from its start, also when it is named by a descriptor
 * (/proc/self/fd/N, /dev/fd/N, ...): a regular file the caller has open for
 * reading is read through a duplicate of that descriptor at offsets of its
 * own, so the descriptor's offset is left alone and the file need not be
 * one the caller could open again; anything else named so is opened
 * afresh. A regular file whose length changes while it is converted (it
 * grows or is cut short before the last byte is written out) fails the
 * conversion with AIFF_ERR_SOURCE and ESTALE, and the destination is left as
 * it was. A pipe or a device is read to its end as it comes; on Windows a
 * serial port or a console, whose read waits for the other end, is refused
 * at once with AIFF_ERR_SOURCE and ERROR_INVALID_PARAMETER.
 *
 * The destination is written to a new file that takes its name only once
 * complete, so on failure the path holds what it held before; a replaced
 * file keeps its mode and, where the caller may set them, its owner and
 * group (never a setuid or setgid bit for another owner), and on Linux its
 * ACL and user.* attributes. A symbolic link to a file is followed; one that
 * leads to a descriptor's name is refused (ELOOP). A name spelling one of
 * the process's own descriptors (/dev/stdout, /proc/self/fd/N, ...) is
 * written through it at its offset; a device or FIFO is written in place (on
 * Windows a serial port or a console is refused at once with AIFF_ERR_DEST
 * and ERROR_INVALID_PARAMETER). In
 * a directory all users share (sticky and writable by everyone, such as
 * /tmp) a link, file or FIFO that belongs to neither the caller nor the
 * directory's owner is refused with AIFF_ERR_DEST and EACCES, root included.
 * A file being recorded into is refused with AIFF_ERR_BUSY, and the source
 * itself with AIFF_ERR_DEST. The whole policy, with what a killed process
 * leaves behind: docs/overwrite.md of the source tree, which the packages
 * install beside the README.
 *
 * On failure errno (POSIX), or the calling thread's last error (Windows,
 * GetLastError), names the cause: what the system reported (ENOENT, EACCES,
 * EPERM, EISDIR, ENOTDIR, EMFILE, ENOSPC, EDQUOT, EFBIG, EROFS, EIO, ...), or
 * for what the library refuses itself:
 *   EINVAL   a null path, or the destination is the source file itself
 *            (Windows: ERROR_INVALID_PARAMETER)
 *   ENOENT   an empty path (Windows: what the system says of it)
 *   EILSEQ   a path that spells no name, such as one with a lone high
 *            surrogate (POSIX; Windows takes such names as they are)
 *   ENODATA  the source is shorter than its 44-byte header
 *            (Windows: ERROR_HANDLE_EOF)
 *   ELOOP    a link leads to a descriptor's name (see above)
 *   EACCES   a link, file or FIFO another user may have planted in a
 *            directory all users share (see above; POSIX)
 *   ESTALE   the source's length changed while it was converted
 *            (Windows: ERROR_FILE_INVALID)
 *   EBUSY    with AIFF_ERR_BUSY (Windows: ERROR_SHARING_VIOLATION)
 * Which file a cause belongs to follows from the result: AIFF_ERR_SOURCE,
 * the source; AIFF_ERR_DEST, the destination or its directory. errno is
 * unspecified after success.
 *
 * Threads: safe to call from any thread, on several threads at once, and
 * while a recording runs; it shares no state with anything else.
 */
ZAIFF_API int32_t Wave2Aiff(const AIFFWChar* sourcePath, const AIFFWChar* destinationPath);

/*
 * AIFFRecorderStart: starts recording the default wave input into an AIFF
 * file at destinationPath, at 11,025 8-bit mono samples per second. On Linux
 * the input is the ALSA device named by the AUDIODEV environment variable, or
 * ALSA's "default".
 *
 * The file is opened (or created) without being emptied; only once capture
 * runs does its content give way to a placeholder header (it reads as 100
 * frames of 16-bit mono until AIFFRecorderStop writes the real one). Each
 * whole second of sound is then appended, and pushed to the file, as it
 * arrives.
 *
 * While the recording runs the file is held against other writers: on Linux
 * by an open-file-description lock for writing over the whole file (fcntl
 * F_OFD_SETLK; others see it with F_OFD_GETLK), on Windows by a share mode
 * that lets others read it but not write, replace or delete it. A start on
 * a file that is held so returns AIFF_ERR_BUSY; on Linux a file locked
 * otherwise (part of it, or for reading) returns AIFF_ERR_DEST with the
 * system's EAGAIN or EACCES. The recording writes into the file itself, so
 * every hard link to it shows the recording. Its path follows the rules of
 * Wave2Aiff's destination for links: a link to a file is followed, a link to
 * nothing gives way to the new file, a link that leads to a descriptor's
 * name is refused (AIFF_ERR_DEST, ELOOP), and so are a link and a file or
 * FIFO another user may have planted in a directory all users share
 * (AIFF_ERR_DEST, EACCES; POSIX).
 *
 * Only a regular file (or a path where none exists) is taken: a FIFO, a
 * device or anything else is refused at once with AIFF_ERR_DEST and errno
 * EINVAL, without waiting for a FIFO's reader.
 *
 * Returns AIFF_OK (999) when capture has started; AIFF_ERR_OPEN (1), the
 * capture device cannot be opened; AIFF_ERR_ADDBUFFER (2) or AIFF_ERR_START
 * (3), it opened but would not capture; AIFF_ERR_DEST (5), the file cannot be
 * opened or its header written; AIFF_ERR_BUSY (6), a recording is already
 * running, or the file is held by another (errno is then EBUSY). With
 * AIFF_ERR_OPEN, AIFF_ERR_ADDBUFFER and AIFF_ERR_START, errno names the
 * device's cause where the system gives one: ALSA's (ENOENT for an unknown
 * PCM name, EBUSY for a device in use, ELIBACC without libasound), on
 * Windows the waveform call's result as a system error code
 * (ERROR_BAD_UNIT, ERROR_BUSY, ERROR_NOT_SUPPORTED, ...). A null
 * path fails with AIFF_ERR_DEST and EINVAL. Any result but AIFF_OK leaves
 * nothing open and the file as it was: an existing one keeps every byte, and
 * one the start created is removed (a file another writer put under the
 * name meanwhile is theirs, and stays). (Should the disk refuse even putting
 * back the first 54 bytes after a failed header write,
 * or a file that could not be read beforehand, those bytes may differ. A
 * symbolic link to nothing that a failed start replaced is not put back.)
 *
 * Threads: one recording exists at a time. AIFFRecorderStart and
 * AIFFRecorderStop may be called from any thread, and at the same time: of
 * starts at once one wins, and each other returns AIFF_ERR_BUSY (EBUSY)
 * without touching the recording or its own file; a stop that meets a start
 * still under way finds no recording (it returns 0) and the start goes on;
 * of stops at once, one returns the count and the others 0. Never call them
 * from inside a callback of the platform's audio system.
 */
ZAIFF_API int32_t AIFFRecorderStart(const AIFFWChar* destinationPath);

/*
 * AIFFRecorderStop: ends the recording. First every whole second the device
 * has already captured is appended, then it waits for a second being
 * appended, stops and closes the device, writes the final header over the
 * placeholder and closes the file, which ends the hold on it. The part of a
 * second captured since the last whole one is dropped, so the file always
 * holds whole seconds.
 *
 * errno (the last error on Windows) is 0 afterwards when every second
 * captured is in the file, and names the cause when appending ended early:
 * the failed write's (ENOSPC, EFBIG, EIO, ...), EFBIG once the header can
 * count no more, ENODEV (ERROR_DEV_NOT_EXIST) when the capture device went
 * away. The count is returned either way.
 *
 * Returns the number of whole seconds in the file: a count, not a result
 * code. Returns 0 and touches nothing when no recording runs (no start, a
 * failed one, or a second stop). If a write failed while recording (a full
 * disk), the file is cut back to the seconds written before it, and the
 * header counts exactly those. A header counts at most 389,566 seconds (a
 * file of 4,294,965,204 bytes, the last whole second below 4 GiB): once a
 * recording holds that many, nothing more is appended, and stop returns
 * 389,566.
 *
 * Threads: as AIFFRecorderStart. Stop before unloading the library. On
 * Linux, unloading it, or the process exiting normally, while a recording
 * runs stops it as this call would; on Windows the file then keeps its
 * placeholder header, since DllMain may not wait for the capture thread,
 * and the DLL stays loaded from its first recording until the process
 * ends, so a stop through the old pointer after FreeLibrary still works.
 */
ZAIFF_API uint32_t AIFFRecorderStop(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANEAIFF_H */
