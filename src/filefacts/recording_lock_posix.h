// SPDX-License-Identifier: MIT
// The lock a recording holds on its file, as every program that takes or
// looks for it must spell it: an open-file-description write lock
// (F_OFD_SETLK, F_WRLCK) over the whole file (l_whence SEEK_SET, l_start 0,
// l_len 0), and which errors of fcntl mean what.
#ifndef ZAIFF_FILEFACTS_RECORDING_LOCK_POSIX_H
#define ZAIFF_FILEFACTS_RECORDING_LOCK_POSIX_H

#include <errno.h>
#include <fcntl.h>

#include <limits>

namespace zaiff {

// For writing, from byte 0 to wherever the file ends.
inline struct flock RecordingLock() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// A probe (F_OFD_GETLK) of the very last byte a file can have meets only
// locks that reach to the end of every file; a write lock there is its
// owner's alone, and the kernel keeps one owner's adjacent locks as one, so
// it starts at 0 exactly when its owner holds the whole file.
inline struct flock RecordingLockProbe() {
  struct flock probe = RecordingLock();
  probe.l_start = std::numeric_limits<off_t>::max();
  probe.l_len = 1;
  return probe;
}

// True when a probe came back with a recording's lock: a lock on part of
// the file (lockf, a database's byte-range locks) or a read lock is none.
inline bool IsRecordingLock(const struct flock& found) {
  return found.l_type == F_WRLCK && found.l_start == 0 && found.l_len == 0;
}

// The errors with which F_OFD_SETLK says that a file system keeps no locks
// at all (ENOLCK over NFS without its lock service, EINVAL or ENOSYS
// elsewhere): the file is written unlocked there.
inline bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// The errors with which F_OFD_SETLK says that another lock is in the way.
inline bool LockConflict(int error) {
  return error == EAGAIN || error == EACCES;
}

}  // namespace zaiff

#endif  // ZAIFF_FILEFACTS_RECORDING_LOCK_POSIX_H
