// SPDX-License-Identifier: MIT
// The lock a running recording holds on its file: a write lock on the whole
// file, taken by the recorder on its open file description, so that another
// process can see that the file is being recorded.
#ifndef ZAIFF_TOOLS_RECORDING_LOCK_H
#define ZAIFF_TOOLS_RECORDING_LOCK_H

#include <sys/types.h>

#include <string>

namespace zaiff {

struct LockHolder {
  bool locked = false;
  pid_t pid = 0;  // 0 when no process can be found (one of another user)
};

// Whoever holds a recording's lock (a write lock over the whole file) on the
// file open at fd; a lock on part of the file, or a read lock, is none.
LockHolder RecordingLockOn(int fd);
// The same for a path; not locked when it cannot be opened.
LockHolder RecordingLockOn(const std::string& path);

// Takes the recording's lock for this process's fd (opened for writing), so
// that no recording can start on the file meanwhile. False when any lock in
// the way refuses it, with *holder locked only if that is a recording's.
bool TakeRecordingLock(int fd, LockHolder* holder);

// "still being recorded by process 123", or "still being recorded (locked
// by another process)" when the process cannot be found; "locked by another
// program" for a holder not recording.
std::string BeingRecorded(const LockHolder& holder);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_RECORDING_LOCK_H
