// SPDX-License-Identifier: MIT
// Held files on POSIX systems.
//
// How it works: the file is opened for writing without O_TRUNC, first
// without O_CREAT and then, if it is missing, with O_CREAT | O_EXCL, so the
// open knows whether it made the file (a file that appears or goes in
// between sends it round again). Then an open-file-description lock for
// writing is set over the whole file; another process's lock makes that
// fail at once (F_OFD_SETLK does not wait), and the open reports EBUSY.
// Being tied to the open file description, not the process, the lock also
// stands against a second open of the file within this process, and ends
// with the last descriptor that shares it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "io/file_lock.h"
#include "io/file_os.h"

namespace zaiff {
namespace {

constexpr int kOpenAttempts = 8;

// A recording's lock: for writing, from byte 0 to wherever the file ends.
struct flock RecordingLock() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

int OpenNative(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  // A FIFO with no reader, or a device with no driver behind it.
  if (fd < 0 && errno == ENXIO) errno = EINVAL;
  return fd;
}

// The descriptor of a regular file, blocking again; -1 (EINVAL) for
// anything else, which is closed.
int RegularOnly(int fd) {
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    error = errno;
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

// True when path is a symbolic link, which OsResolveDestination leaves at
// the end of a path only when it leads to nothing.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The descriptor, with *created telling whether this open made the file.
// follow: path is one of the process's own descriptors, as the caller spelled
// it, and is opened through; otherwise no link is followed any more, and a
// link to nothing gives way to the new file, as a conversion replaces it.
int OpenOrCreate(const std::string& path, bool follow, bool* created) {
  const int noFollow = follow ? 0 : O_NOFOLLOW;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = OpenNative(path, O_WRONLY | noFollow);
    if (fd < 0 && errno == ELOOP && !follow && IsLink(path)) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
      continue;
    }
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    fd = OpenNative(path, O_WRONLY | O_CREAT | O_EXCL | noFollow);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
  }
  return -1;  // the name kept coming and going
}

}  // namespace

intptr_t OsOpenHeld(const AIFFWChar* path, HoldOutcome* outcome) {
  *outcome = HoldOutcome{};
  std::string native;
  if (!OsNativePath(path, &native)) return kNoFile;  // errno says why: EILSEQ, ENOENT for ""
  std::string target;
  int own = -1;
  if (OsResolveDestination(native, &target, &own) != 0) return kNoFile;
  const int opened = OpenOrCreate(own >= 0 ? native : target, own >= 0, &outcome->created);
  if (opened < 0) return kNoFile;
  const int fd = RegularOnly(opened);
  if (fd < 0) return kNoFile;
  struct flock hold = RecordingLock();
  // A file system that keeps no locks (ENOLCK over NFS without its lock
  // service, EINVAL or ENOSYS elsewhere) is written as before: unheld.
  if (fcntl(fd, F_OFD_SETLK, &hold) == 0 || errno == ENOLCK || errno == EOPNOTSUPP ||
      errno == ENOSYS || errno == EINVAL)
    return fd;
  // Only a recording's lock makes the file busy; a lock on part of it keeps
  // the recording out all the same, with the system's EAGAIN or EACCES.
  const int error = errno;
  const bool busy = (error == EAGAIN || error == EACCES) && OsLockedForRecording(fd);
  // Made in a race with whoever holds it now: it is theirs, and stays.
  close(fd);
  outcome->busy = busy;
  outcome->created = false;
  errno = busy ? EBUSY : error;
  return kNoFile;
}

// A write lock that conflicts with a probe of the very last byte a file can
// have reaches to the end of every file; being exclusive, it is the only
// writer's there, and the kernel keeps one owner's adjacent locks as one, so
// it starts at 0 exactly when its owner holds the whole file.
bool OsLockedForRecording(int fd) {
  struct flock probe = RecordingLock();
  probe.l_start = std::numeric_limits<off_t>::max();
  probe.l_len = 1;
  const int saved = errno;
  const bool locked = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK &&
                      probe.l_start == 0 && probe.l_len == 0;
  errno = saved;
  return locked;
}

int OsCloseRemoving(intptr_t file, const AIFFWChar* path) {
  std::string native;
  // Removed while still held, so no other recorder can have taken it up.
  const bool removed = OsNativePath(path, &native) && unlink(native.c_str()) == 0;
  return OsClose(file) == 0 && removed ? 0 : -1;
}

void OsSetBusy() {
  errno = EBUSY;
}

}  // namespace zaiff
