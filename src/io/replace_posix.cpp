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
// share one; and where an unnamed file cannot be given a name (an older
// kernel, without /proc), the finished one is copied into such a file. N is
// a number no other write of the process has used.
//
// A file that replaces another is created 0600 where the name is looked at
// first (below, a file written before has no name) and only at the end given
// the old file's owner and group (where the caller may set them) and then its
// mode; setuid and setgid are dropped when the owner or group could not be
// kept, so no one gets a privileged file in someone else's name. It also
// gets the old file's access ACL and user.* attributes (io/file_attrs_posix.h);
// an ACL that cannot be kept fails the replacement. A file for a free name is created 0666 less the
// umask, as a plain open would make it. Only the name given is replaced: other hard links keep the
// old content. A symbolic link to a regular file is followed and its target replaced,
// unless another user may have planted it, or the file it leads to, in a
// shared folder such as /tmp (io/shared_dirs_posix.h): that is refused with
// EACCES, as the kernel refuses to follow such a link or to open such a file
// with O_CREAT, whatever the system's settings.
//
// A new file is written before its name is looked at: most destinations
// are names where nothing is yet, and a look-up of such a name waits for
// the directory's lock while other writers add their files. The finished
// file is linked to the name, and only when something is there (EEXIST) is
// the name looked at and replaced by the rules above, or a device or FIFO
// found there written in place. The file is made with the mode a plain
// open gives (the umask, or the directory's default ACL), which a free name
// keeps; it needs no other while it has no name, since no other process can
// reach it then but through this one's /proc entries, and whoever may open
// those may read this process's memory too. A file that is to replace
// another takes the old file's owner and mode before it gets any name.
// Where no unnamed file can be made, the name is looked at first.
//
// A name to be taken only if free (OsPlacement::kNoClobber) is not looked
// at: the finished file is linked to it, or its named stand-in renamed
// there with RENAME_NOREPLACE, and either fails with EEXIST when anything
// has the name, so that of several writers one wins and nothing is
// replaced or written through.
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
#include "io/file_attrs_posix.h"
#include "io/file_lock.h"
#include "io/file_os.h"
#include "io/file_os_posix.h"
#include "io/shared_dirs_posix.h"
#include "io/stale_temps_posix.h"
#include "io/temp_name_claim.h"

namespace zaiff {

struct OsReplacement {
  std::string finalPath;
  std::string tempPath;    // the named file; empty while the file has no name
  bool replacing = false;  // a file was at finalPath: its owner and mode follow
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  FileAttrs attrs;                      // the replaced file's ACL and user.* attributes
  bool linkFirst = false;               // not looked at yet: the name is tried at the end
  bool noClobber = false;               // the name is taken only if free at the end
  FileIdentity avoid;                   // the source, which is never replaced
  NamedTemporaryWatch watch = nullptr;  // told before the file gets a temporary name
};

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

// True when named is the source, the file avoid identifies.
bool IsFileOf(const FileIdentity& avoid, const struct stat& named) {
  return SameFile(avoid, IdentityOf(named));
}

// Why the file found at target is not to be written: the source (EINVAL),
// or a file or FIFO another user may have planted in a shared folder
// (EACCES). Replacing such a file would hand its owner what was written, in
// a file of theirs, and writing into such a FIFO would hand them the same.
int RefuseFound(const std::string& target, const struct stat& existing, const FileIdentity& avoid) {
  if (IsFileOf(avoid, existing)) return EINVAL;
  return RefusePlanted(target, existing);
}

int DuplicateForWriting(int own, intptr_t* file, bool* recorded) {
  const int flags = fcntl(own, F_GETFL);
  if (flags < 0) return Failure();
  if ((flags & O_ACCMODE) == O_RDONLY) return EBADF;  // what a write to it would say
  const int fd = fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Failure();
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OsLockedForRecording(fd)) {
    close(fd);
    *recorded = true;
    return EBUSY;
  }
  *file = fd;
  return 0;
}

// True when the file now at path is being recorded into. A recording may
// have started on it while the replacement was written; the rename would
// then take its file away from it.
bool RecordedNow(const std::string& path) {
  // A link at the name is what the rename replaces: nothing recorded.
  const int fd = OpenNative(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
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
int ExamineReplaced(const std::string& target, OsReplacement* r, bool* recorded) {
  const int fd = OpenNative(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return Failure();
  struct stat st;
  int cause = fstat(fd, &st) == 0 ? 0 : Failure();
  if (cause == 0 && !S_ISREG(st.st_mode)) cause = EAGAIN;  // it stopped being one a moment ago
  if (cause == 0 && OsLockedForRecording(fd)) {
    *recorded = true;
    cause = EBUSY;
  }
  if (cause == 0) cause = ReadFileAttrs(fd, &r->attrs);
  close(fd);
  if (cause != 0) return cause;
  r->replacing = true;
  r->uid = st.st_uid;
  r->gid = st.st_gid;
  r->mode = st.st_mode & 07777;
  return 0;
}

// Set when neither the kernel nor /proc could name an unnamed file (a
// kernel before 6.10, a caller without CAP_DAC_READ_SEARCH and no /proc):
// the process makes named files from then on.
std::atomic<bool> unnamedCannotBeNamed{false};

// What LinkDescriptor returns for a file it has no way to name: the caller
// copies the file into a named one (MoveBeside), which can be.
constexpr int kCannotName = -1;

// An unnamed file in the destination's directory into *fd. EOPNOTSUPP,
// EISDIR and EINVAL say the file system or kernel has none.
int OpenUnnamed(const std::string& target, mode_t mode, int* fd) {
#if defined(O_TMPFILE)
  // It is named only at the end, and whether it can be is found out then:
  // where it cannot, the one file finished before is copied. Asking /proc
  // before every first file instead costs a short run more than its
  // conversion's own system calls.
  if (unnamedCannotBeNamed.load(std::memory_order_relaxed)) return EOPNOTSUPP;
  // Readable too: a device or a FIFO found at the name at the end is
  // written in place from it, and a file that cannot be named is copied.
  const int opened = OpenNative(TempNameDirectory(target), O_TMPFILE | O_RDWR, mode);
  if (opened < 0) return Failure();
  *fd = opened;
  return 0;
#else
  (void)target;
  (void)mode;
  (void)fd;
  return EOPNOTSUPP;
#endif
}

// Sweeps the directory of r's temporary of those of processes gone, and
// tells r's watch that a temporary of this process will be there.
void BeforeNaming(const OsReplacement& r) {
  const std::string directory = TempNameDirectory(r.finalPath);
  RemoveStaleTemps(directory);
  if (r.watch) r.watch(directory.c_str());
}

int CreateNamed(OsReplacement* r, mode_t mode, int* fd) {
  BeforeNaming(*r);
  const int cause = ClaimTempName(EEXIST, [&](unsigned long serial) {
    r->tempPath = TempNameBeside(r->finalPath, static_cast<unsigned long>(getpid()), serial);
    *fd = OpenNative(r->tempPath, O_WRONLY | O_CREAT | O_EXCL, mode);
    return *fd < 0 ? Failure() : 0;
  });
  if (cause != 0) r->tempPath.clear();
  return cause;
}

// Gives the unnamed file fd the name path. Since Linux 6.10 a process may
// name a file it opened itself straight from its descriptor; before, only
// with CAP_DAC_READ_SEARCH, and otherwise (ENOENT) through /proc, which
// costs a walk of /proc per file. Once refused, /proc is used from then on.
// Without /proc either, kCannotName: the caller names a copy instead.
int LinkDescriptor(int fd, const char* path) {
  static std::atomic<bool> emptyPathRefused{false};
  if (!emptyPathRefused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return Failure();
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
    const int cause = Failure();
    // A missing directory for path fails both links too; a missing /proc
    // is what leaves no way to name the file.
    if (cause != ENOENT || access("/proc/self/fd", F_OK) == 0) return cause;
    unnamedCannotBeNamed.store(true, std::memory_order_relaxed);
    return kCannotName;
  }
  // Only a link through /proc that works after the direct one did not shows
  // the direct one refused, not the destination's directory gone.
  emptyPathRefused.store(true, std::memory_order_relaxed);
  return 0;
}

// Gives the unnamed file fd its ".NAME.PID-N.tmp" name; 0 with r->tempPath
// empty when it could take the destination's name itself.
int LinkUnnamed(int fd, OsReplacement* r) try {
  // Where nothing was at the name, the link puts the finished file there in
  // one step, and fails if something came meanwhile, to be replaced then.
  if (!r->replacing) {
    const int cause = LinkDescriptor(fd, r->finalPath.c_str());
    if (cause != EEXIST) return cause;
  }
  BeforeNaming(*r);
  const int cause = ClaimTempName(EEXIST, [&](unsigned long serial) {
    r->tempPath = TempNameBeside(r->finalPath, static_cast<unsigned long>(getpid()), serial);
    return LinkDescriptor(fd, r->tempPath.c_str());
  });
  if (cause != 0) r->tempPath.clear();
  return cause;
} catch (const std::bad_alloc&) {
  r->tempPath.clear();
  return ENOMEM;
}

// The caller may not give a file away, or the system cannot name the owner;
// a file system that keeps no owners of its own (CIFS) says EACCES.
bool ChownRefused(int error) {
  return error == EPERM || error == EINVAL || error == EACCES;
}

// The old file's owner and group where they can be had, then its mode.
// A failure that leaves the mode unset fails the commit: the file would
// otherwise take the place of the old one with other permissions.
int TakeOldOwnership(int fd, const OsReplacement& r) {
  if (!r.replacing) return 0;
  struct stat now;
  if (fstat(fd, &now) != 0) return Failure();
  if (now.st_uid != r.uid || now.st_gid != r.gid) {
    if (fchown(fd, r.uid, r.gid) != 0) {
      if (!ChownRefused(errno)) return Failure();
      if (fchown(fd, static_cast<uid_t>(-1), r.gid) != 0 && !ChownRefused(errno)) return Failure();
    }
    if (fstat(fd, &now) != 0) return Failure();
  }
  mode_t mode = r.mode;
  if (now.st_uid != r.uid || now.st_gid != r.gid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  // The ACL before the mode: the mode's group bits then set its mask.
  if (const int cause = ApplyFileAttrs(fd, r.attrs)) return cause;
  return fchmod(fd, mode) == 0 ? 0 : Failure();
}

// The file is ready under its final name or a temporary one: gives it the
// old file's owner and mode and a name.
int Prepare(int fd, OsReplacement* r) {
  if (const int cause = TakeOldOwnership(fd, *r)) return cause;
  return r->tempPath.empty() ? LinkUnnamed(fd, r) : 0;
}

// Moves the finished temporary over the destination, unless a recording
// started on it meanwhile.
int MoveIntoPlace(const OsReplacement& r, bool* recorded) {
  if (RecordedNow(r.finalPath)) {
    *recorded = true;
    return EBUSY;
  }
  return rename(r.tempPath.c_str(), r.finalPath.c_str()) == 0 ? 0 : Failure();
}

// The replacing write's file for a regular file at target, or a free name.
int OpenBeside(const std::string& target, bool exists, const FileIdentity& avoid, intptr_t* file,
               OsReplacement** replacement, bool* recorded, NamedTemporaryWatch watch) {
  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = target;
  pending->avoid = avoid;
  pending->watch = watch;
  if (exists) {
    if (const int cause = ExamineReplaced(target, pending.get(), recorded)) return cause;
  }
  // Until it has the old file's mode, no one else may open the new one.
  const mode_t createMode = exists ? 0600 : 0666;
  int fd = -1;
  int cause = OpenUnnamed(target, createMode, &fd);
  if (UnnamedFilesUnsupported(cause)) cause = CreateNamed(pending.get(), createMode, &fd);
  if (cause != 0) return cause;
  *file = fd;
  *replacement = pending.release();
  return 0;
}

// ---- Writing before the name is looked at ------------------------------------------

int OpenLinkingFirst(const std::string& native, const FileIdentity& avoid, intptr_t* file,
                     OsReplacement** replacement, NamedTemporaryWatch watch) {
  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = native;
  pending->avoid = avoid;
  pending->watch = watch;
  pending->linkFirst = true;
  int fd = -1;
  if (const int cause = OpenUnnamed(native, 0666, &fd)) return cause;
  *file = fd;
  *replacement = pending.release();
  return 0;
}

// ---- Taking a name only where it is free -------------------------------------------

// The new file for a name that is to be taken only if free: unnamed where
// the file system allows, else ".NAME.PID-N.tmp". Either has the mode a
// plain open gives, as it replaces nothing.
int OpenNoClobber(const std::string& native, intptr_t* file, OsReplacement** replacement,
                  NamedTemporaryWatch watch) {
  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = native;
  pending->watch = watch;
  pending->noClobber = true;
  int fd = -1;
  int cause = OpenUnnamed(native, 0666, &fd);
  if (UnnamedFilesUnsupported(cause)) cause = CreateNamed(pending.get(), 0666, &fd);
  if (cause != 0) return cause;
  *file = fd;
  *replacement = pending.release();
  return 0;
}

// Gives the finished file the name only if nothing has it: a link, or a
// rename that refuses to replace, each failing with EEXIST when the name
// is taken, so that of several writers one wins. Where renameat2 is
// refused (EINVAL, ENOSYS), a link of the named file is as exclusive.
int PublishIfFree(int fd, OsReplacement* r) {
  if (r->tempPath.empty()) return LinkDescriptor(fd, r->finalPath.c_str());
#if defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, r->tempPath.c_str(), AT_FDCWD, r->finalPath.c_str(), RENAME_NOREPLACE) ==
      0) {
    r->tempPath.clear();
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return Failure();
#endif
  return link(r->tempPath.c_str(), r->finalPath.c_str()) == 0 ? 0 : Failure();
}

int MoveBeside(int* fd, OsReplacement* r);

int FinishNoClobber(int fd, OsReplacement* r) {
  int cause = PublishIfFree(fd, r);
  if (cause == kCannotName) {
    cause = MoveBeside(&fd, r);
    if (cause == 0) cause = PublishIfFree(fd, r);
  }
  const int closed = fd < 0 || close(fd) == 0 || errno == EINTR ? 0 : Failure();
  if (cause == 0 && closed != 0) {
    unlink(r->finalPath.c_str());
    cause = closed;
  }
  if (!r->tempPath.empty()) unlink(r->tempPath.c_str());
  return cause;
}

// Copies the whole of from, from its start, into to at its position.
int CopyWhole(int from, int to) {
  constexpr size_t kBytes = 256 << 10;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBytes]);
  if (!block) return ENOMEM;
  for (off_t at = 0;;) {
    const ssize_t n = pread(from, block.get(), kBytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure();
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, block.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w == 0 ? EIO : Failure();
      done += w;
    }
    at += n;
  }
}

// A device or a FIFO at the name: written in place from the finished file.
int WriteInPlace(int fd, const std::string& target) {
  const int out = OpenNative(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (out < 0) return Failure();
  int cause = CopyWhole(fd, out);
  if (close(out) != 0 && errno != EINTR && cause == 0) cause = Failure();
  return cause;
}

// The finished file *fd as a new file beside r->finalPath, on another file
// system than its own: a copy, which takes *fd's place.
int MoveBeside(int* fd, OsReplacement* r) {
  const mode_t mode = r->replacing ? 0600 : 0666;
  int beside = -1;
  int cause = OpenUnnamed(r->finalPath, mode, &beside);
  if (UnnamedFilesUnsupported(cause)) cause = CreateNamed(r, mode, &beside);
  if (cause == 0) cause = CopyWhole(*fd, beside);
  close(*fd);
  *fd = beside;
  if (cause == 0) return 0;
  if (beside >= 0) close(beside);
  if (!r->tempPath.empty()) unlink(r->tempPath.c_str());
  r->tempPath.clear();
  *fd = -1;
  return cause;
}

int Closing(int* fd, int cause) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
  return cause;
}

// The end of a write begun before its name was looked at: the finished file
// is linked to the name, and only when something is there is the name looked
// at, and replaced as a name that was there from the start would be (a link
// followed; the source, descriptors' names and recordings refused; the old
// owner, mode and attributes taken). Returns the cause, with *fd still open
// when the file is to be finished as r now says, or -1 when nothing is left
// to do (linked, written in place, or failed).
int LinkFirst(int* fd, OsReplacement* r, bool* recorded) {
  int cause = LinkDescriptor(*fd, r->finalPath.c_str());
  // A file that cannot be named goes on as a named copy, beside the name
  // once that has been looked at.
  const bool copy = cause == kCannotName;
  if (cause != EEXIST && !copy) {
    const int closed = close(*fd) == 0 || errno == EINTR ? 0 : Failure();
    *fd = -1;
    if (cause == 0 && closed != 0) unlink(r->finalPath.c_str());
    return cause != 0 ? cause : closed;
  }
  std::string target;
  int own = -1;
  cause = OsResolveDestination(r->finalPath, &target, &own);
  struct stat existing;
  const bool named = cause == 0 && lstat(target.c_str(), &existing) == 0;
  if (cause == 0 && !named && errno != ENOENT) cause = Failure();
  const bool exists = named && !S_ISLNK(existing.st_mode);
  if (cause == 0 && exists) cause = RefuseFound(target, existing, r->avoid);
  if (cause == 0 && exists && !S_ISREG(existing.st_mode)) {
    return Closing(fd, WriteInPlace(*fd, target));
  }
  r->finalPath = target;
  r->linkFirst = false;
  if (cause == 0 && exists) cause = ExamineReplaced(target, r, recorded);
  struct stat written;
  const bool otherFileSystem =
      exists && fstat(*fd, &written) == 0 && written.st_dev != existing.st_dev;
  if (cause == 0 && (copy || otherFileSystem)) cause = MoveBeside(fd, r);
  return cause != 0 ? Closing(fd, cause) : 0;
}

}  // namespace

int OsOpenReplacing(const AIFFWChar* path, const FileIdentity& avoid, OsPlacement placement,
                    intptr_t* file, OsReplacement** replacement, bool* recorded,
                    NamedTemporaryWatch watch) try {
  *file = kNoFile;
  *replacement = nullptr;
  *recorded = false;
  std::string native;
  if (const int cause = OsNativePath(path, &native)) return cause;
  if (placement == OsPlacement::kNoClobber) return OpenNoClobber(native, file, replacement, watch);
  if (placement == OsPlacement::kLinkFirst && SpelledDescriptor(native) < 0 &&
      OpenLinkingFirst(native, avoid, file, replacement, watch) == 0) {
    return 0;
  }
  // No unnamed file there (none on this file system, a directory that
  // refuses one): the name is looked at first, as where names are made.
  std::string target;
  int own = -1;
  if (const int cause = OsResolveDestination(native, &target, &own)) return cause;
  struct stat existing;
  if (own >= 0) {
    if (fstat(own, &existing) == 0 && IsFileOf(avoid, existing)) return EINVAL;
    return DuplicateForWriting(own, file, recorded);
  }
  // Where nothing is at the name yet, as most often, one look-up settles
  // everything. A link still there leads nowhere: it is replaced itself.
  const bool named = lstat(target.c_str(), &existing) == 0;
  if (!named && errno != ENOENT) return Failure();
  const bool exists = named && !S_ISLNK(existing.st_mode);
  if (exists) {
    if (const int cause = RefuseFound(target, existing, avoid)) return cause;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    const int fd = OpenNative(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (fd < 0) return Failure();
    *file = fd;
    return 0;
  }
  return OpenBeside(target, exists, avoid, file, replacement, recorded, watch);
} catch (const std::bad_alloc&) {
  return ENOMEM;  // nothing is open yet when a name cannot be built
}

int OsFinishReplacing(OsReplacement* replacement, intptr_t file, bool keep, bool* recorded) {
  *recorded = false;
  std::unique_ptr<OsReplacement> r(replacement);
  int fd = static_cast<int>(file);
  if (!keep) {
    close(fd);
    if (!r->tempPath.empty()) unlink(r->tempPath.c_str());
    return 0;
  }
  if (r->noClobber) return FinishNoClobber(fd, r.get());
  if (r->linkFirst) {
    const int cause = LinkFirst(&fd, r.get(), recorded);
    if (fd < 0) return cause;
  }
  int prepared = Prepare(fd, r.get());
  if (prepared == kCannotName) {
    prepared = MoveBeside(&fd, r.get());
    if (prepared == 0) prepared = Prepare(fd, r.get());
  }
  const int closed = fd < 0 || close(fd) == 0 || errno == EINTR ? 0 : Failure();
  int cause = prepared != 0 ? prepared : closed;
  if (prepared == 0 && r->tempPath.empty()) {  // the file took its name at once
    if (cause != 0) unlink(r->finalPath.c_str());
    return cause;
  }
  if (cause == 0) cause = MoveIntoPlace(*r, recorded);
  if (cause != 0 && !r->tempPath.empty()) unlink(r->tempPath.c_str());
  return cause;
}

int OsOpenScratch(const AIFFWChar* directory, intptr_t* file) try {
  *file = kNoFile;
  std::string native;
  if (const int cause = OsNativePath(directory, &native)) return cause;
  int fd = OpenNative(native, O_TMPFILE | O_RDWR, 0600);
  if (fd < 0 && UnnamedFilesUnsupported(errno)) {
    std::string name = native + "/.zorvane-aiff-XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return Failure();
  *file = fd;
  return 0;
} catch (const std::bad_alloc&) {
  return ENOMEM;
}

FileIdentity OsIdentify(intptr_t file) {
  struct stat st;
  if (file == kNoFile || fstat(static_cast<int>(file), &st) != 0) return {};
  return IdentityOf(st);
}

}  // namespace zaiff
