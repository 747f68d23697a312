// SPDX-License-Identifier: MIT
// What each operating system provides beneath FileStream: unbuffered file
// handles opened by UTF-16 path, and the create-beside-then-rename dance that
// replaces a destination only once it is complete. file_os_posix.cpp and
// file_os_win.cpp implement it; the build picks one.
//
// Every function that fails leaves the system's error code (errno, or the
// thread's last error on Windows) naming the cause, and cleanup done on the
// way out never overwrites it.
#ifndef ZAIFF_IO_FILE_OS_H
#define ZAIFF_IO_FILE_OS_H

#include <cstddef>
#include <cstdint>

#include "zorvaneaiff.h"

namespace zaiff {

constexpr intptr_t kNoFile = -1;

// *length: the length of a regular file, -1 for anything else. A regular
// file the caller has open for reading and names by its descriptor
// (POSIX: /proc/self/fd/N, /dev/fd/N, ...) is read through a duplicate of
// that descriptor rather than opened again; OsReadAt then reads it from its
// start without moving the caller's offset.
intptr_t OsOpenRead(const AIFFWChar* path, int64_t* length);
intptr_t OsOpenWrite(const AIFFWChar* path);  // created or emptied
// Both return the bytes moved (fewer only at the end of a file, for reads), or -1.
ptrdiff_t OsRead(intptr_t file, void* data, size_t bytes);
// A read at offset of a regular file, which leaves the position alone
// where the system allows (POSIX); returns as OsRead.
ptrdiff_t OsReadAt(intptr_t file, void* data, size_t bytes, int64_t offset);
ptrdiff_t OsWrite(intptr_t file, const void* data, size_t bytes);
int OsSeek(intptr_t file, int64_t offset);      // 0 or -1
int OsTruncate(intptr_t file, int64_t length);  // 0 or -1; the position is kept
int OsClose(intptr_t file);                     // 0 or -1
// The length of a regular file in bytes; -1 for anything else (a pipe, a
// device) or when it cannot be told.
int64_t OsFileSize(intptr_t file);
// Sets aside room for the first bytes of file, which must be empty, where
// the file system writes a file of that length faster into room set aside
// (ext4, from about a MiB on); a hint that changes neither the file's
// length nor the system's error code.
// Returns the bytes set aside: 0 where nothing was.
int64_t OsReserve(intptr_t file, int64_t bytes);

// The system's error code: what the last failed call left (errno on POSIX,
// GetLastError on Windows), and setting it back.
int OsLastError();
void OsSetLastError(int error);

// Causes the library finds itself, as the system's own codes.
enum class OsCause {
  kInvalidArgument,  // no path, or a source named as its own destination
  kNoData,           // a file ended before the bytes it must hold
  kIo,               // a transfer failed and the system gave no reason
  kNoMemory,
  kTooLarge,  // a file would grow past what its format can count
  kChanged,   // a source's length changed while it was read
};
int OsErrorFor(OsCause cause);

// Where a replacing write goes: a new file beside the destination, moved over
// it when finished. Owned by the OS layer; OsFinishReplacing frees it.
struct OsReplacement;

// Opens a file to write in place of path. *replacement is set when the file
// is a new one beside path, and left nullptr when path itself (a device, a
// FIFO, one of the process's own descriptors) was opened for writing.
// A file another process is recording into is refused with *recorded set
// (EBUSY, ERROR_SHARING_VIOLATION on Windows); *recorded stays false for
// every other failure, a system's own EBUSY among them. The very file that
// avoid has open (same device and file identity, whatever the spelling of
// the path or links to it) is refused as an invalid argument. avoid may be
// kNoFile.
intptr_t OsOpenReplacing(const AIFFWChar* path, OsReplacement** replacement, intptr_t avoid,
                         bool* recorded);
// Closes file, which OsOpenReplacing returned with replacement. keep: gives
// it the replaced file's owner and mode and moves it over the destination
// (0 or -1; on -1 the destination is as it was, and *recorded says whether a
// recording that started on it meanwhile was the reason); otherwise removes it.
int OsFinishReplacing(OsReplacement* replacement, intptr_t file, bool keep, bool* recorded);

#if defined(ZAIFF_TEST_SEAMS)
// Tests only: makes replacing writes use a named file beside the destination
// even where the system offers an unnamed one, as some file systems must.
void OsForceNamedReplacement(bool named);
#endif

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_OS_H
