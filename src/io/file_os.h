// SPDX-License-Identifier: MIT
// What each operating system provides beneath FileStream: unbuffered file
// handles opened by UTF-16 path, and the create-beside-then-rename dance that
// replaces a destination only once it is complete. file_os_posix.cpp and
// file_os_win.cpp implement the handles, replace_posix.cpp and
// replace_win.cpp the replacing write; the build picks one of each.
//
// Errors are values: every function that can fail returns its cause, 0 or
// the system's error code (errno's value, or the thread's last error on
// Windows) taken at the call that failed. Nothing here leaves a cause in
// errno for a caller to find, and cleanup on the way out cannot change a
// cause already taken. Only the library's exports set errno (the last
// error), once, with OsSetLastError.
#ifndef ZAIFF_IO_FILE_OS_H
#define ZAIFF_IO_FILE_OS_H

#include <cstddef>
#include <cstdint>
#if !defined(_WIN32)
#include <string>
#endif

#include "filefacts/file_identity.h"
#include "filefacts/temp_name.h"
#include "zorvaneaiff.h"

namespace zaiff {

constexpr intptr_t kNoFile = -1;

// *file is the handle, or kNoFile on failure; *length the length of a
// regular file, -1 for anything else. A regular file the caller has open for
// reading and names by its descriptor (POSIX: /proc/self/fd/N, /dev/fd/N,
// ...) is read through a duplicate of that descriptor rather than opened
// again; OsReadAt then reads it from its start without moving the caller's
// offset.
// *identity is the opened file's (OsIdentify), unknown on failure.
int OsOpenRead(const AIFFWChar* path, intptr_t* file, int64_t* length, FileIdentity* identity);
// *moved is the bytes moved: fewer only at the end of a file, for reads.
int OsRead(intptr_t file, void* data, size_t bytes, size_t* moved);
// A read at offset of a regular file, which leaves the position alone
// where the system allows (POSIX).
int OsReadAt(intptr_t file, void* data, size_t bytes, int64_t offset, size_t* moved);
int OsWrite(intptr_t file, const void* data, size_t bytes, size_t* moved);
int OsSeek(intptr_t file, int64_t offset);
int OsTruncate(intptr_t file, int64_t length);  // the position is kept
int OsClose(intptr_t file);
// The length of a regular file in bytes; -1 for anything else (a pipe, a
// device) or when it cannot be told.
int64_t OsFileSize(intptr_t file);
// The identity of the open file (its device and number); known false when
// the system cannot tell it.
FileIdentity OsIdentify(intptr_t file);
// Sets aside room for the first bytes of file, which must be empty, where
// the file system writes a file of that length faster into room set aside
// (ext4, from about a MiB on); a hint that never fails. Returns the bytes set aside: 0 where
// nothing was.
int64_t OsReserve(intptr_t file, int64_t bytes);

// Sets errno (POSIX) or the thread's last error (Windows) to a cause: what
// the exports do, once, on the way out. On Windows a busy file's cause
// also sets errno to EBUSY.
void OsSetLastError(int error);

#if !defined(_WIN32)
// The bytes of the name a UTF-16 path spells (UTF-8, with U+DC80..U+DCFF
// standing for bytes that are not). Fails with ENOENT when it is empty and
// EILSEQ when it spells no name.
int OsNativePath(const AIFFWChar* path, std::string* native);
#endif

// Causes the library finds itself, as the system's own codes.
enum class OsCause {
  kInvalidArgument,  // no path, or a source named as its own destination
  kNoData,           // a file ended before the bytes it must hold
  kIo,               // a transfer failed and the system gave no reason
  kNoMemory,
  kTooLarge,  // a file would grow past what its format can count
  kBusy,      // a recording runs already, or another has the file locked
  kChanged,   // a source's length changed while it was read
};
int OsErrorFor(OsCause cause);

// Where a replacing write goes: a new file beside the destination, moved over
// it when finished. Owned by the OS layer; OsFinishReplacing frees it.
struct OsReplacement;

// When the path of a replacing write is looked at. kLookFirst: before
// anything is written, so a device, a FIFO or a directory there answers at
// the open. kLinkFirst (POSIX, where unnamed files can be made; elsewhere
// as kLookFirst): a new file is written before the path is looked at and
// linked to it at the end, and only a name found taken then is looked at
// and replaced by the same rules, a device or FIFO there written in place
// from the finished file. A new name then costs no look-up, which waits
// for the directory's lock while other writers add their files.
// kNoClobber: a new file written before the path is looked at, which takes
// the name at the end only if nothing is there then, in one step that fails
// with EEXIST (ERROR_FILE_EXISTS on Windows) when anything is, a link
// included: of any number of writers exactly one gets the name, and nothing
// that was there is replaced or written through.
enum class OsPlacement { kLookFirst, kLinkFirst, kNoClobber };

// Opens a file to write in place of path into *file (kNoFile on failure).
// *replacement is set when the file is a new one beside path, and left
// nullptr when path itself (a device, a FIFO, one of the process's own
// descriptors) was opened for writing.
// A file another process is recording into is refused with *recorded set
// (EBUSY, ERROR_SHARING_VIOLATION on Windows); *recorded stays false for
// every other failure, a system's own EBUSY among them. The file whose
// identity is avoid (the conversion's source, whatever the spelling of the
// path or links to it) is refused as an invalid argument; an unknown avoid
// refuses nothing.
// watch, when given, is told before the file gets a temporary name
// (filefacts/temp_name.h), at the open or at the finish.
int OsOpenReplacing(const AIFFWChar* path, const FileIdentity& avoid, OsPlacement placement,
                    intptr_t* file, OsReplacement** replacement, bool* recorded,
                    NamedTemporaryWatch watch = nullptr);
// Closes file, which OsOpenReplacing returned with replacement. keep: gives
// it the replaced file's owner and mode and moves it over the destination;
// on failure the destination is as it was, and *recorded says whether a
// recording that started on it meanwhile was the reason. Otherwise removes
// it, and returns 0.
int OsFinishReplacing(OsReplacement* replacement, intptr_t file, bool keep, bool* recorded);

// A new file with no name in directory, open for reading and writing, into
// *file: gone once closed, however the process ends where the system
// allows (O_TMPFILE; elsewhere a name removed at once, or deleted on close).
int OsOpenScratch(const AIFFWChar* directory, intptr_t* file);

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_OS_H
