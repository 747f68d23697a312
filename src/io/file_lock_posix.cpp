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
#include "io/file_os_posix.h"
#include "io/shared_dirs_posix.h"

namespace zaiff {
namespace {

constexpr int kOpenAttempts = 8;

// open() without blocking on a FIFO or a device; -1 with the cause in *cause.
int OpenForRecording(const std::string& path, int flags, int* cause) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  *cause = fd < 0 ? Failure() : 0;
  // A FIFO with no reader, or a device with no driver behind it.
  if (*cause == ENXIO) *cause = EINVAL;
  return fd;
}

// Keeps fd when it is a regular file the recording may write, blocking
// again; closes it otherwise: EINVAL for anything but a regular file, and
// EACCES for a file or FIFO the open found at path (not one it made) that
// another user may have planted in a shared folder, as the kernel refuses
// an O_CREAT open of one; the two opens here are one such open.
int Writable(int fd, const std::string& path, bool found) {
  struct stat st;
  int cause = fstat(fd, &st) == 0 ? 0 : Failure();
  if (cause == 0 && found) cause = RefusePlanted(path, st);
  if (cause == 0 && !S_ISREG(st.st_mode)) cause = EINVAL;
  if (cause == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) cause = Failure();
  if (cause != 0) close(fd);
  return cause;
}

// True when path is a symbolic link, which OsResolveDestination leaves at
// the end of a path only when it leads to nothing.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The descriptor into *fd, with *created telling whether this open made the
// file. follow: path is one of the process's own descriptors, as the caller
// spelled it, and is opened through; otherwise no link is followed any more,
// and a link to nothing gives way to the new file, as a conversion replaces it.
int OpenOrCreate(const std::string& path, bool follow, int* fd, bool* created) {
  const int noFollow = follow ? 0 : O_NOFOLLOW;
  int cause = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    *fd = OpenForRecording(path, O_WRONLY | noFollow, &cause);
    if (cause == ELOOP && !follow && IsLink(path)) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return Failure();
      continue;
    }
    if (cause != ENOENT) return cause;
    *fd = OpenForRecording(path, O_WRONLY | O_CREAT | O_EXCL | noFollow, &cause);
    if (cause != EEXIST) {
      *created = cause == 0;
      return cause;
    }
  }
  return cause;  // the name kept coming and going
}

// Takes the recording's lock on fd, or closes it.
int Lock(int fd, bool* busy) {
  struct flock lock = RecordingLock();
  // A file system that keeps no locks is written as before: unlocked.
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0 || LocksUnsupported(errno)) return 0;
  // Only a recording's lock makes the file busy; a lock on part of it keeps
  // the recording out all the same, with the system's EAGAIN or EACCES.
  const int cause = Failure();
  *busy = LockConflict(cause) && OsLockedForRecording(fd);
  close(fd);
  return *busy ? EBUSY : cause;
}

}  // namespace

int OsOpenLocked(const AIFFWChar* path, LockOutcome* outcome, intptr_t* file) try {
  *outcome = LockOutcome{};
  *file = kNoFile;
  std::string native;
  if (const int cause = OsNativePath(path, &native)) return cause;
  std::string target;
  int own = -1;
  if (const int cause = OsResolveDestination(native, &target, &own)) return cause;
  int fd = -1;
  int cause = OpenOrCreate(own >= 0 ? native : target, own >= 0, &fd, &outcome->created);
  if (cause == 0) cause = Writable(fd, target, own < 0 && !outcome->created);
  if (cause == 0) cause = Lock(fd, &outcome->busy);
  // A file made in a race with whoever has it locked now is theirs, and stays.
  if (cause != 0) {
    outcome->created = false;
    return cause;
  }
  *file = fd;
  return 0;
} catch (const std::bad_alloc&) {
  return ENOMEM;
}

bool OsLockedForRecording(int fd) {
  struct flock probe = RecordingLockProbe();
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && IsRecordingLock(probe);
}

int OsCloseRemoving(intptr_t file, const AIFFWChar* path) {
  std::string native;
  // Removed while still locked, so no other recorder can have taken it up.
  int cause = OsNativePath(path, &native);
  if (cause == 0 && unlink(native.c_str()) != 0) cause = Failure();
  const int closed = OsClose(file);
  return cause != 0 ? cause : closed;
}

}  // namespace zaiff
