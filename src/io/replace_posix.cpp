// SPDX-License-Identifier: MIT
// Replacing a file on POSIX systems: write beside, then rename.
//
// A replacing write puts the new content in a file beside the destination
// and rename()s it over the destination at the end; rename is atomic, so
// readers see the old file or the new one, never half. On Linux that file
// has no name while it is written (O_TMPFILE), so a process killed at any
// point leaves nothing behind; once complete it is linked in under the
// destination's name where nothing is there, and otherwise as
// ".NAME.PID-N.tmp" (a link cannot replace a name) and renamed at once.
// Where the file system offers no unnamed files, ".NAME.PID-N.tmp" is
// created at the start instead, with O_EXCL, so concurrent conversions never
// share one. N is a number no other write of the process has used.
//
// A file that replaces another is created 0600 and only at the end given the
// old file's owner and group (where the caller may set them) and then its
// mode; setuid and setgid are dropped when the owner or group could not be
// kept, so no one gets a privileged file in someone else's name. A file for
// a free name is created 0666 less the umask, as a plain open would make it.
// Only the name given is replaced: other hard links keep the old content.
// A symbolic link to a regular file is followed and its target replaced.
//
// A regular file on which another open file holds a recording's lock is
// being recorded into; replacing it would send the recording to a deleted
// file, so it is refused with EBUSY.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "filefacts/temp_name.h"
#include "filefacts/unnamed_file_posix.h"
#include "io/descriptor_paths_posix.h"
#include "io/file_lock.h"
#include "io/file_os.h"
#include "io/file_os_posix.h"
#include "io/temp_name_claim.h"

namespace zaiff {

struct OsReplacement {
  std::string finalPath;
  std::string tempPath;    // the named file; empty while the file has no name
  bool replacing = false;  // a file was at finalPath: its owner and mode follow
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

namespace {

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

void UnlinkKeepingErrno(const std::string& path) {
  const int saved = errno;
  unlink(path.c_str());
  errno = saved;
}

// True when named is the file that avoid (kNoFile: none) has open.
bool IsFileOf(intptr_t avoid, const struct stat& named) {
  struct stat open;
  return avoid != kNoFile && fstat(static_cast<int>(avoid), &open) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

intptr_t DuplicateForWriting(int own, bool* recorded) {
  const int flags = fcntl(own, F_GETFL);
  if (flags < 0) return kNoFile;
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;  // what a write to it would say
    return kNoFile;
  }
  const int fd = fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kNoFile;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OsLockedForRecording(fd)) {
    close(fd);
    errno = EBUSY;
    *recorded = true;
    return kNoFile;
  }
  return fd;
}

// True when the file now at path is being recorded into. A recording may
// have started on it while the replacement was written; the rename would
// then take its file away from it.
bool RecordedNow(const std::string& path) {
  const int fd = OpenNative(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool recorded = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OsLockedForRecording(fd);
  close(fd);
  return recorded;
}

// ---- Replacing a regular file ---------------------------------------------------

// Opens the file to be replaced for writing, without changing it: the
// rename needs only the directory's permission, and a file that could not be
// opened for writing is not to be replaced either. Takes its owner and mode.
bool ExamineReplaced(const std::string& target, OsReplacement* r, bool* recorded) {
  const int fd = OpenNative(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EAGAIN;  // it stopped being a regular file a moment ago
    ok = false;
  }
  if (ok && OsLockedForRecording(fd)) {
    errno = EBUSY;
    *recorded = true;
    ok = false;
  }
  if (ok) {
    r->replacing = true;
    r->uid = st.st_uid;
    r->gid = st.st_gid;
    r->mode = st.st_mode & 07777;
  }
  CloseKeepingErrno(fd);
  return ok;
}

// An unnamed file in the destination's directory, or -1 with errno set.
// EOPNOTSUPP, EISDIR and EINVAL say the file system or kernel has none.
int OpenUnnamed(const std::string& target, mode_t mode) {
#if defined(O_TMPFILE)
  const int fd = OpenNative(TempNameDirectory(target), O_TMPFILE | O_WRONLY, mode);
  if (fd < 0) return -1;
  // Where the kernel will not name it from its descriptor, only /proc can;
  // without /proc, use a named file. Once /proc has named one, it is taken
  // to stay: asking each time is a look-up through /proc per file, which a
  // batch's threads contend for. Should it go after all, the link fails and
  // the destination is left as it was.
  static std::atomic<bool> procNamesDescriptors{false};
  if (procNamesDescriptors.load(std::memory_order_relaxed)) return fd;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  struct stat st;
  if (stat(self, &st) != 0) {
    close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  procNamesDescriptors.store(true, std::memory_order_relaxed);
  return fd;
#else
  (void)target;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

NameClaim ClaimResult(bool done) {
  if (done) return NameClaim::kClaimed;
  return errno == EEXIST ? NameClaim::kTaken : NameClaim::kFailed;
}

int CreateNamed(OsReplacement* r, mode_t mode) {
  int fd = -1;
  const bool named = ClaimTempName([&](unsigned long serial) {
    r->tempPath = TempNameBeside(r->finalPath, static_cast<unsigned long>(getpid()), serial);
    fd = OpenNative(r->tempPath, O_WRONLY | O_CREAT | O_EXCL, mode);
    return ClaimResult(fd >= 0);
  });
  if (!named) r->tempPath.clear();
  return fd;
}

// Gives the unnamed file fd the name path. Since Linux 6.10 a process may
// name a file it opened itself straight from its descriptor; before, only
// with CAP_DAC_READ_SEARCH, and otherwise (ENOENT) through /proc, which
// costs a walk of /proc per file. Once refused, /proc is used from then on.
int LinkDescriptor(int fd, const char* path) {
  static std::atomic<bool> emptyPathRefused{false};
  if (!emptyPathRefused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) return -1;
  // Only a link through /proc that works after the direct one did not shows
  // the direct one refused, not the destination's directory gone.
  emptyPathRefused.store(true, std::memory_order_relaxed);
  return 0;
}

// Gives the unnamed file fd its ".NAME.PID-N.tmp" name; true with
// r->tempPath empty when it could take the destination's name itself.
bool LinkUnnamed(int fd, OsReplacement* r) try {
  // Where nothing was at the name, the link puts the finished file there in
  // one step, and fails if something came meanwhile, to be replaced then.
  if (!r->replacing) {
    if (LinkDescriptor(fd, r->finalPath.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
  }
  const bool named = ClaimTempName([&](unsigned long serial) {
    r->tempPath = TempNameBeside(r->finalPath, static_cast<unsigned long>(getpid()), serial);
    return ClaimResult(LinkDescriptor(fd, r->tempPath.c_str()) == 0);
  });
  if (!named) r->tempPath.clear();
  return named;
} catch (const std::bad_alloc&) {
  r->tempPath.clear();
  errno = ENOMEM;
  return false;
}

// The caller may not give a file away, or the system cannot name the owner.
bool ChownRefused(int error) {
  return error == EPERM || error == EINVAL;
}

// The old file's owner and group where they can be had, then its mode.
// A failure that leaves the mode unset fails the commit: the file would
// otherwise take the place of the old one with other permissions.
bool TakeOldOwnership(int fd, const OsReplacement& r) {
  if (!r.replacing) return true;
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid != r.uid || now.st_gid != r.gid) {
    if (fchown(fd, r.uid, r.gid) != 0) {
      if (!ChownRefused(errno)) return false;
      if (fchown(fd, static_cast<uid_t>(-1), r.gid) != 0 && !ChownRefused(errno)) return false;
    }
    if (fstat(fd, &now) != 0) return false;
  }
  mode_t mode = r.mode;
  if (now.st_uid != r.uid || now.st_gid != r.gid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return fchmod(fd, mode) == 0;
}

}  // namespace

intptr_t OsOpenReplacing(const AIFFWChar* path, OsReplacement** replacement, intptr_t avoid,
                         bool* recorded) try {
  *replacement = nullptr;
  *recorded = false;
  std::string native;
  if (!OsNativePath(path, &native)) return kNoFile;
  std::string target;
  int own = -1;
  if (OsResolveDestination(native, &target, &own) != 0) return kNoFile;
  struct stat existing;
  if (own >= 0) {
    if (fstat(own, &existing) == 0 && IsFileOf(avoid, existing)) {
      errno = EINVAL;
      return kNoFile;
    }
    return DuplicateForWriting(own, recorded);
  }
  // Where nothing is at the name yet, as most often, one look-up settles
  // everything. A link still there leads nowhere: it is replaced itself.
  const bool named = lstat(target.c_str(), &existing) == 0;
  if (!named && errno != ENOENT) return kNoFile;
  const bool exists = named && !S_ISLNK(existing.st_mode);
  if (exists && IsFileOf(avoid, existing)) {
    errno = EINVAL;
    return kNoFile;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = OpenNative(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    return fd < 0 ? kNoFile : fd;
  }

  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = target;
  if (exists && !ExamineReplaced(target, pending.get(), recorded)) return kNoFile;
  // Until it has the old file's mode, no one else may open the new one.
  const mode_t createMode = exists ? 0600 : 0666;
  int fd = OpenUnnamed(target, createMode);
  if (fd < 0 && UnnamedFilesUnsupported(errno)) fd = CreateNamed(pending.get(), createMode);
  if (fd < 0) return kNoFile;
  *replacement = pending.release();
  return fd;
} catch (const std::bad_alloc&) {
  errno = ENOMEM;
  return kNoFile;  // nothing is open yet when a name cannot be built
}

int OsFinishReplacing(OsReplacement* replacement, intptr_t file, bool keep, bool* recorded) {
  *recorded = false;
  std::unique_ptr<OsReplacement> r(replacement);
  const int saved = errno;
  const int fd = static_cast<int>(file);
  const bool ready =
      keep && TakeOldOwnership(fd, *r) && (!r->tempPath.empty() || LinkUnnamed(fd, r.get()));
  bool ok = ready;
  if (!ok) {
    CloseKeepingErrno(fd);
  } else if (close(fd) != 0 && errno != EINTR) {
    ok = false;
  }
  if (ready && r->tempPath.empty()) {  // the file took its name at once
    if (!ok) UnlinkKeepingErrno(r->finalPath);
    return ok ? 0 : -1;
  }
  if (ok && RecordedNow(r->finalPath)) {
    errno = EBUSY;
    *recorded = true;
    ok = false;
  }
  if (ok && rename(r->tempPath.c_str(), r->finalPath.c_str()) != 0) ok = false;
  if (!ok && !r->tempPath.empty()) UnlinkKeepingErrno(r->tempPath);
  if (!keep) {
    errno = saved;
    return 0;
  }
  return ok ? 0 : -1;
}

}  // namespace zaiff
