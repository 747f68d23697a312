// SPDX-License-Identifier: MIT
// Locked files on POSIX systems.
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

#include <string>

#include "filefacts/recording_lock_posix.h"
#include "io/descriptor_paths_posix.h"
#include "io/file_lock.h"
#include "io/file_os.h"

namespace zaiff {
namespace {

constexpr int kOpenAttempts = 8;

int OpenForRecording(const std::string& path, int flags) {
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
    int fd = OpenForRecording(path, O_WRONLY | noFollow);
    if (fd < 0 && errno == ELOOP && !follow && IsLink(path)) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
      continue;
    }
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    fd = OpenForRecording(path, O_WRONLY | O_CREAT | O_EXCL | noFollow);
    if (fd >= 0 || errno != EEXIST) {
      *created = fd >= 0;
      return fd;
    }
  }
  return -1;  // the name kept coming and going
}

}  // namespace

intptr_t OsOpenLocked(const AIFFWChar* path, LockOutcome* outcome) {
  *outcome = LockOutcome{};
  std::string native;
  if (!OsNativePath(path, &native)) return kNoFile;  // errno says why: EILSEQ, ENOENT for ""
  std::string target;
  int own = -1;
  if (OsResolveDestination(native, &target, &own) != 0) return kNoFile;
  const int opened = OpenOrCreate(own >= 0 ? native : target, own >= 0, &outcome->created);
  if (opened < 0) return kNoFile;
  const int fd = RegularOnly(opened);
  if (fd < 0) return kNoFile;
  struct flock lock = RecordingLock();
  // A file system that keeps no locks is written as before: unlocked.
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0 || LocksUnsupported(errno)) return fd;
  // Only a recording's lock makes the file busy; a lock on part of it keeps
  // the recording out all the same, with the system's EAGAIN or EACCES.
  const int error = errno;
  const bool busy = LockConflict(error) && OsLockedForRecording(fd);
  // Made in a race with whoever holds it now: it is theirs, and stays.
  close(fd);
  outcome->busy = busy;
  outcome->created = false;
  errno = busy ? EBUSY : error;
  return kNoFile;
}

bool OsLockedForRecording(int fd) {
  struct flock probe = RecordingLockProbe();
  const int saved = errno;
  const bool locked = fcntl(fd, F_OFD_GETLK, &probe) == 0 && IsRecordingLock(probe);
  errno = saved;
  return locked;
}

int OsCloseRemoving(intptr_t file, const AIFFWChar* path) {
  std::string native;
  // Removed while still locked, so no other recorder can have taken it up.
  const bool removed = OsNativePath(path, &native) && unlink(native.c_str()) == 0;
  return OsClose(file) == 0 && removed ? 0 : -1;
}

void OsSetBusy() {
  errno = EBUSY;
}

}  // namespace zaiff
