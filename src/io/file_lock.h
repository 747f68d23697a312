// SPDX-License-Identifier: MIT
// A file locked for one writer: how the recorder opens its file, so that no
// two recordings, in this process or in others, ever write the same file.
//
// On Linux the lock is an open-file-description lock: fcntl F_OFD_SETLK,
// F_WRLCK over the whole file (l_whence SEEK_SET, l_start 0, l_len 0). It
// lasts while the descriptor stays open, and other programs see it with
// F_OFD_GETLK. It binds only those who ask, as every lock of the kind does.
// On Windows the lock is the handle's share mode: the file is open for
// writing and shared for reading only, so while it is locked no one else can
// open it for writing, nor replace, rename or delete it.
// file_lock_posix.cpp and file_lock_win.cpp implement it; the build picks one.
#ifndef ZAIFF_IO_FILE_LOCK_H
#define ZAIFF_IO_FILE_LOCK_H

#include <cstdint>

#include "zorvaneaiff.h"

namespace zaiff {

// How an OsOpenLocked went, beside the handle it returned.
struct LockOutcome {
  bool created;  // the file did not exist, and the open made it
  bool busy;     // no handle: someone else has the file locked
};

// Opens path for writing into *file and locks it: created when missing,
// never truncated, positioned at 0. Returns 0 or the cause (file_os.h's
// convention); someone else having it locked sets outcome->busy (EBUSY on
// Linux, ERROR_SHARING_VIOLATION on Windows). On Linux, a file on a file
// system that keeps no locks at all is opened unlocked.
int OsOpenLocked(const AIFFWChar* path, LockOutcome* outcome, intptr_t* file);

// Closes a handle from OsOpenLocked that created path, and removes the file
// it made: only while path still names that file, so a file another writer
// put under the name meanwhile stays. Returns 0 or the cause.
int OsCloseRemoving(intptr_t file, const AIFFWChar* path);

#if !defined(_WIN32)
// True when another open file holds the lock a recording holds, a write
// lock over the whole file (filefacts/recording_lock_posix.h), on fd's file. A lock on part of it
// (lockf, a database's byte-range locks) or a read lock is no recording.
bool OsLockedForRecording(int fd);

#endif

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_LOCK_H
