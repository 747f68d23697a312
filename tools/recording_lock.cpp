// SPDX-License-Identifier: MIT
#include "recording_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "lock_owner.h"

namespace zaiff {
namespace {

struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// A probe of the very last byte a file can have meets only locks that reach
// to the end of every file; a write lock there is its owner's alone, and
// one owner's adjacent locks are kept as one, so it starts at 0 exactly when
// it is over the whole file. Locks on part of a file (lockf, a database's
// byte-range locks) and read locks are no recording. The library asks the
// same question (src/io/file_lock_posix.cpp); the two must agree.
struct flock LastByteProbe() {
  struct flock lock = WholeFileWriteLock();
  lock.l_start = std::numeric_limits<off_t>::max();
  lock.l_len = 1;
  return lock;
}

bool IsRecordingLock(const struct flock& lock) {
  return lock.l_type == F_WRLCK && lock.l_start == 0 && lock.l_len == 0;
}

}  // namespace

LockHolder RecordingLockOn(int fd) {
  LockHolder holder;
  struct flock lock = LastByteProbe();
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0 || !IsRecordingLock(lock)) return holder;
  holder.locked = true;
  // A lock on an open file description belongs to no process (pid -1); a
  // classic record lock names its owner, so ask that way too.
  if (lock.l_pid > 0) {
    holder.pid = lock.l_pid;
    return holder;
  }
  struct flock classic = LastByteProbe();
  if (fcntl(fd, F_GETLK, &classic) == 0 && IsRecordingLock(classic) && classic.l_pid > 0) {
    holder.pid = classic.l_pid;
    return holder;
  }
  struct stat st;
  if (fstat(fd, &st) == 0) holder.pid = WholeFileWriteLockOwner(st.st_dev, st.st_ino);
  return holder;
}

LockHolder RecordingLockOn(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return LockHolder{};
  const LockHolder holder = RecordingLockOn(fd);
  close(fd);
  return holder;
}

bool TakeRecordingLock(int fd, LockHolder* holder) {
  struct flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno != EAGAIN && errno != EACCES) return true;  // no locks here (some network file systems)
  *holder = RecordingLockOn(fd);  // locked only when the lock in the way is a recording's
  return false;
}

std::string BeingRecorded(const LockHolder& holder) {
  if (!holder.locked) return "locked by another program";
  if (holder.pid > 0) return "still being recorded by process " + std::to_string(holder.pid);
  return "still being recorded (locked by another process)";
}

}  // namespace zaiff
