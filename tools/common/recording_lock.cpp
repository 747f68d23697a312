// SPDX-License-Identifier: MIT
#include "recording_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "filefacts/recording_lock_posix.h"

#include "lock_owner.h"

namespace zaiff {

LockHolder RecordingLockOn(int fd) {
  LockHolder holder;
  struct flock lock = RecordingLockProbe();
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0 || !IsRecordingLock(lock)) return holder;
  holder.locked = true;
  // A lock on an open file description, as the library's, belongs to no
  // process (pid -1), but the fdinfo of the descriptors that share it names
  // one; another program's classic record lock names its owner at once.
  if (lock.l_pid > 0) {
    holder.pid = lock.l_pid;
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
  struct flock lock = RecordingLock();
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0 || LocksUnsupported(errno)) return true;
  *holder = RecordingLockOn(fd);  // locked only when the lock in the way is a recording's
  return false;
}

std::string BeingRecorded(const LockHolder& holder) {
  if (!holder.locked) return "locked by another program";
  if (holder.pid > 0) return "still being recorded by process " + std::to_string(holder.pid);
  return "still being recorded (locked by another process)";
}

}  // namespace zaiff
