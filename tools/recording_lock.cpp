// SPDX-License-Identifier: MIT
#include "recording_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

LockHolder RecordingLockOn(int fd) {
  LockHolder holder;
  struct flock lock = WholeFileWriteLock();
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return holder;
  holder.locked = true;
  // A lock on an open file description belongs to no process (pid -1); a
  // classic record lock names its owner, so ask that way too.
  if (lock.l_pid > 0) {
    holder.pid = lock.l_pid;
    return holder;
  }
  struct flock classic = WholeFileWriteLock();
  if (fcntl(fd, F_GETLK, &classic) == 0 && classic.l_type != F_UNLCK && classic.l_pid > 0) {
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
  *holder = RecordingLockOn(fd);
  holder->locked = true;
  return false;
}

std::string BeingRecorded(const LockHolder& holder) {
  if (holder.pid > 0) return "still being recorded by process " + std::to_string(holder.pid);
  return "still being recorded (locked by another process)";
}

}  // namespace zaiff
