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
 */
#if defined(_WIN32)
typedef wchar_t AIFFWChar;
#define AIFF_TEXT(s) L##s
#else
typedef char16_t AIFFWChar;
#define AIFF_TEXT(s) u##s
#endif

/* Result codes. Success is 999; every other value names what went wrong. */
#define AIFF_OK 999          /* success */
#define AIFF_ERR_OPEN 1      /* the capture device could not be opened */
#define AIFF_ERR_ADDBUFFER 2 /* the capture buffer could not be queued */
#define AIFF_ERR_START 3     /* capture could not be started */
#define AIFF_ERR_SOURCE \
  4 /* the source cannot be opened, is shorter than 44 bytes, or a read failed */
#define AIFF_ERR_DEST 5 /* the destination cannot be created, written or closed, or is the source \
                         */

/*
 * Wave2Aiff: converts an 8-bit mono PCM WAV file into an AIFF file.
 *
 * The rate is taken from byte 24 of the source and the data size from byte
 * 40; nothing else of the header is read. Every byte from offset 44 to the end
 * of the source becomes one signed sample (top bit inverted), so a longer
 * header or trailing chunks are carried over as samples. The file declares
 * 11,025 or 22,050 Hz when the source has that rate, and 44,100 Hz otherwise.
 *
 * Returns AIFF_OK, AIFF_ERR_SOURCE or AIFF_ERR_DEST. On failure the
 * destination path holds what it held before (a regular file is written
 * beside it and renamed into place; a device or FIFO is written in place).
 *
 * Threads: safe to call from any thread, on several threads at once, and
 * while a recording runs; it shares no state with anything else.
 */
ZAIFF_API int32_t Wave2Aiff(const AIFFWChar* sourcePath, const AIFFWChar* destinationPath);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANEAIFF_H */
