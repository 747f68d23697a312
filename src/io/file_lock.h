// SPDX-License-Identifier: MIT
// A file held for one writer: how the recorder opens its file, so that no
// two recordings, in this process or in others, ever write the same file.
//
// On Linux the hold is an open-file-description lock: fcntl F_OFD_SETLK,
// F_WRLCK over the whole file (l_whence SEEK_SET, l_start 0, l_len 0). It
// lasts while the descriptor stays open, and other programs see it with
// F_OFD_GETLK. It binds only those who ask, as every lock of the kind does.
// On Windows the hold is the handle's share mode: the file is open for
// writing and shared for reading only, so while it is held no one else can
// open it for writing, nor replace, rename or delete it.
// file_lock_posix.cpp and file_lock_win.cpp implement it; the build picks one.
#ifndef ZAIFF_IO_FILE_LOCK_H
#define ZAIFF_IO_FILE_LOCK_H

#include <cstdint>
#if !defined(_WIN32)
#include <string>
#endif

#include "zorvaneaiff.h"

namespace zaiff {

// How an OsOpenHeld went, beside the handle it returned.
struct HoldOutcome {
  bool created;  // the file did not exist, and the open made it
  bool busy;     // no handle: someone else holds the file
};

// Opens path for writing and holds it: created when missing, never
// truncated, positioned at 0. Returns kNoFile when the file cannot be opened
// or someone else holds it (outcome->busy; errno EBUSY on Linux, the last
// error ERROR_SHARING_VIOLATION on Windows). On Linux, a file on a file
// system that keeps no locks at all is opened unheld.
intptr_t OsOpenHeld(const AIFFWChar* path, HoldOutcome* outcome);

// Closes a handle from OsOpenHeld that created path, and removes the file.
// Returns 0 or -1.
int OsCloseRemoving(intptr_t file, const AIFFWChar* path);

// Sets errno (and the last error, on Windows) to say that something is busy.
void OsSetBusy();

#if !defined(_WIN32)
// True when another open file holds the lock a recording holds, a write
// lock over the whole file, on fd's file. A lock on part of it (lockf, a
// database's byte-range locks) or a read lock is no recording.
bool OsLockedForRecording(int fd);

// Where a write to path goes. *own is set to the descriptor a path names
// when the caller spells it as one of this process's (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, ...), and -1 otherwise; *resolved is then the
// name the symbolic links at the end of path lead to, in a directory
// without links, or path itself when nothing is there or a link leads to
// nothing. Returns 0, or -1 with errno set: ELOOP when a link, or a
// directory reached through one, leads to a descriptor's entry (of any
// process), whose file must not be written through a name others can
// plant, or when there are more links than the system follows.
// Defined in file_os_posix.cpp.
int OsResolveDestination(const std::string& path, std::string* resolved, int* own);

// The UTF-8 name of a UTF-16 path; false, with errno set, when it is empty
// (ENOENT) or not valid UTF-16 (EILSEQ).
// Defined in file_os_posix.cpp, whose conversion it is.
bool OsNativePath(const AIFFWChar* path, std::string* native);
#endif

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_LOCK_H
