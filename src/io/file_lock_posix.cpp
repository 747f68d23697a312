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
    fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The descriptor, with *created telling whether this open made the file.
int OpenOrCreate(const std::string& path, bool* created) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = OpenNative(path, O_WRONLY);
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    fd = OpenNative(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
    // Missing, yet there: a symbolic link to nothing, whose target an open
    // with O_CREAT makes. What it made is not path, so nothing removes it.
    struct stat link;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      *created = false;
      return OpenNative(path, O_WRONLY | O_CREAT);
    }
  }
  return -1;  // the name kept coming and going
}

}  // namespace

intptr_t OsOpenHeld(const AIFFWChar* path, HoldOutcome* outcome) {
  *outcome = HoldOutcome{};
  std::string native;
  if (!OsNativePath(path, &native)) return kNoFile;  // errno says why: EILSEQ, ENOENT for ""
  const int fd = OpenOrCreate(native, &outcome->created);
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
