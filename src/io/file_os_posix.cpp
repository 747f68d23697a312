// SPDX-License-Identifier: MIT
// File handles on POSIX systems.
//
// How it works: paths arrive as UTF-16 and are turned into the bytes of the
// name (text/utf8_utf16.h: UTF-8, with U+DC80..U+DCFF standing for bytes
// that are not); a path that spells no name, such as one with a lone high
// surrogate, fails to open instead of creating a file whose name was guessed
// at. Handles are plain descriptors.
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
// kept, so no one gets a privileged file in someone else's name. It also
// gets the old file's access ACL and user.* attributes (io/file_attrs_posix.h);
// an ACL that cannot be kept fails the replacement. A file for
// a free name is created 0666 less the umask, as a plain open would make it.
// Only the name given is replaced: other hard links keep the old content.
// A symbolic link to a regular file is followed and its target replaced.
//
// A path that names one of the process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, a link to one of them) is written through a
// duplicate of that descriptor, at its offset and with its flags: reopening
// the file behind it would truncate or replace what a shell's redirection
// already wrote there, and would break ">>".
//
// A regular file on which another open file holds a write lock is being
// recorded into; replacing it would send the recording to a deleted file,
// so it is refused with EBUSY.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "io/file_attrs_posix.h"
#include "io/file_lock.h"
#include "io/file_os.h"
#include "io/stale_temps_posix.h"
#include "io/temp_name.h"
#include "text/utf8_utf16.h"

namespace zaiff {

struct OsReplacement {
  std::string finalPath;
  std::string tempPath;      // the named file; empty while the file has no name
  bool replacing = false;    // a file was at finalPath: its owner and mode follow
  bool linkFirst = false;    // unnamed, not looked at yet: the name is tried first at the end
  intptr_t avoid = kNoFile;  // the source, which is never replaced
  mode_t plainMode = 0;      // with linkFirst: the mode a plain open gave it, 0 if private already
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  FileAttrs attrs;  // the replaced file's ACL and user.* attributes
};

namespace {

#if defined(ZAIFF_TEST_SEAMS)
std::atomic<bool> forceNamed{false};
#endif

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

// Converts a zero-terminated UTF-16 path into the bytes of its name; false,
// with errno set, when it is empty or spells no name.
bool ToUtf8(const AIFFWChar* path, std::string* out) try {
  const size_t units = std::char_traits<AIFFWChar>::length(path);
  if (units == 0) {
    errno = ENOENT;  // what open("") says
    return false;
  }
  if (!Utf16ToUtf8(path, units, out)) {
    errno = EILSEQ;
    return false;
  }
  return true;
} catch (const std::bad_alloc&) {
  errno = ENOMEM;
  return false;
}

int OpenUtf8(const std::string& path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

intptr_t Open(const AIFFWChar* path, int flags) {
  std::string native;
  if (!ToUtf8(path, &native)) return kNoFile;
  const int fd = OpenUtf8(native, flags);
  return fd < 0 ? kNoFile : fd;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name keeps as much of the destination's name as fits in NAME_MAX
// beside the dot and the suffix, cut at a character boundary, so any name
// that can be a destination has a temporary file beside it.
std::string TempNameBeside(const std::string& target, unsigned long serial) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string suffix =
      TempNameSuffix<std::string>(static_cast<unsigned long>(getpid()), serial);
  const size_t room = NAME_MAX - 1 - suffix.size();
  if (base.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return dir + "." + base + suffix;
}

// ---- The process's own descriptors -----------------------------------------

bool AllDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// True for the directories that list this process's descriptors:
// /proc/PID/fd, /proc/PID/task/TID/fd, and /dev/fd where it is a directory
// of its own rather than a link into /proc.
bool IsDescriptorDirectory(const std::string& dir) {
  if (dir == "/dev/fd") return true;
  std::string self = "/proc/" + std::to_string(getpid());
  char resolved[PATH_MAX];
  if (realpath("/proc/self", resolved)) self = resolved;  // another PID namespace's /proc
  if (dir.compare(0, self.size(), self) != 0) return false;
  const std::string rest = dir.substr(self.size());
  if (rest == "/fd") return true;
  const std::string task = "/task/";
  return rest.compare(0, task.size(), task) == 0 && rest.size() > task.size() + 3 &&
         rest.compare(rest.size() - 3, 3, "/fd") == 0 &&
         AllDigits(rest, task.size(), rest.size() - 3);
}

// path with "//", "." and ".." taken out as written, without looking at the
// file system; an empty string for a relative path.
std::string Spelled(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    const size_t next = std::min(path.find('/', at + 1), path.size());
    const std::string part = path.substr(at + 1, next - at - 1);
    if (part == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
    } else if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    at = next;
  }
  return out.empty() ? "/" : out;
}

// The number ending a path "DIR/N", or -1.
int TrailingDescriptor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (!AllDigits(path, start, path.size()) || path.size() - start > 9) return -1;
  return std::atoi(path.c_str() + start);
}

// True for "/proc/X/fd" and "/proc/X/task/Y/fd", X and Y numbers or self,
// and "/proc/thread-self/fd": how a caller spells a directory of descriptors.
bool SpellsDescriptorDirectory(const std::string& dir) {
  if (dir == "/dev/fd" || dir == "/proc/self/fd" || dir == "/proc/thread-self/fd") return true;
  const std::string proc = "/proc/";
  if (dir.compare(0, proc.size(), proc) != 0 || dir.size() < proc.size() + 4 ||
      dir.compare(dir.size() - 3, 3, "/fd") != 0)
    return false;
  const std::string middle = dir.substr(proc.size(), dir.size() - 3 - proc.size());
  const size_t task = middle.find("/task/");
  const std::string process = middle.substr(0, task);
  const bool processOk = process == "self" || AllDigits(process, 0, process.size());
  if (task == std::string::npos) return processOk;
  return processOk && AllDigits(middle, task + 6, middle.size());
}

// Forks so far in this process's line: a child is another process, whose
// /proc/self is not its parent's.
std::atomic<unsigned> forks{0};

void CountFork() {
  forks.fetch_add(1, std::memory_order_relaxed);
}

// True when dir, spelled as a directory of descriptors, is this process's
// own. Finding out walks /proc twice, so the answers for the spellings
// callers use most (/proc/self/fd, /dev/fd, /proc/thread-self/fd, the
// same for every thread) are kept until the next fork.
bool IsOwnDescriptorDirectory(const std::string& dir) {
  static const char* const kCommon[] = {"/proc/self/fd", "/dev/fd", "/proc/thread-self/fd"};
  // Per spelling: 0 while not known, else the forks when it was found, shifted, and the answer.
  static std::atomic<uint64_t> known[3];
  static const int counting = pthread_atfork(nullptr, nullptr, CountFork);
  const uint64_t now = (static_cast<uint64_t>(forks.load(std::memory_order_relaxed)) << 2) | 2;
  const auto common = std::find(std::begin(kCommon), std::end(kCommon), dir);
  std::atomic<uint64_t>* slot =
      counting == 0 && common != std::end(kCommon) ? &known[common - std::begin(kCommon)] : nullptr;
  if (slot) {
    const uint64_t answer = slot->load(std::memory_order_relaxed);
    if ((answer & ~uint64_t{1}) == now) return (answer & 1) != 0;
  }
  char resolved[PATH_MAX];
  const bool own = realpath(dir.c_str(), resolved) && IsDescriptorDirectory(resolved);
  if (slot) slot->store(now | (own ? 1 : 0), std::memory_order_relaxed);
  return own;
}

// The descriptor of this process that the caller names by its spelling:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/PID/fd/N and /proc/PID/task/TID/fd/N with
// this process's PID. -1 for every other path, one that reaches such a name
// through a symbolic link among them.
int SpelledDescriptor(const std::string& path) {
  const std::string spelled = Spelled(path);
  if (spelled == "/dev/stdin") return 0;
  if (spelled == "/dev/stdout") return 1;
  if (spelled == "/dev/stderr") return 2;
  const int fd = TrailingDescriptor(spelled);
  const std::string dir = DirectoryOf(spelled);
  if (fd < 0 || !SpellsDescriptorDirectory(dir) || !IsOwnDescriptorDirectory(dir)) return -1;
  return fd;
}

// True when path itself is an entry that stands for a descriptor, of this
// process or another: a number in a directory of descriptors, or /dev/stdin,
// /dev/stdout, /dev/stderr. Reached through a link, it would write into
// whatever some process has open under that number.
bool IsDescriptorEntry(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const bool standard = name == "stdin" || name == "stdout" || name == "stderr";
  // The name first: most never need their directory looked up.
  char dir[PATH_MAX];
  if ((!standard && TrailingDescriptor(name) < 0) || !realpath(DirectoryOf(path).c_str(), dir))
    return false;
  const std::string real(dir);
  if (standard) return real == "/dev";
  if (real == "/dev/fd") return true;
  return real.compare(0, 6, "/proc/") == 0 && real.size() > 9 &&
         real.compare(real.size() - 3, 3, "/fd") == 0;
}

// How many links a path may pass through, as the kernel allows.
constexpr int kLinkHops = 40;

// True when named is the file that avoid (kNoFile: none) has open.
bool IsFileOf(intptr_t avoid, const struct stat& named) {
  struct stat open;
  return avoid != kNoFile && fstat(static_cast<int>(avoid), &open) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// ---- Files being recorded ------------------------------------------------------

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
  const int fd = OpenUtf8(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  const bool recorded = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && OsLockedForRecording(fd);
  close(fd);
  return recorded;
}

// A regular file the caller has open for reading, named by its descriptor,
// is read through a duplicate, at offsets of its own: opening it again
// through /proc would cost a walk of /proc per file, which a batch's
// threads contend for. Anything else (a pipe, a descriptor open only for
// writing) is opened afresh, as a name is; -1 says so, with errno kept.
int DuplicateForReading(int own, int64_t* length) {
  const int saved = errno;
  const int flags = fcntl(own, F_GETFL);
  int fd = flags >= 0 && (flags & O_ACCMODE) != O_WRONLY ? fcntl(own, F_DUPFD_CLOEXEC, 0) : -1;
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) *length = static_cast<int64_t>(st.st_size);
  errno = saved;
  return fd;
}

// ---- Replacing a regular file ---------------------------------------------------

// Opens the file to be replaced for writing, without changing it: the
// rename needs only the directory's permission, and a file that could not be
// opened for writing is not to be replaced either. Takes its owner and mode.
bool ExamineReplaced(const std::string& target, OsReplacement* r, bool* recorded) {
  const int fd = OpenUtf8(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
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
  if (ok) ok = ReadFileAttrs(fd, &r->attrs);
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
#if defined(ZAIFF_TEST_SEAMS)
  if (forceNamed.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
#endif
  // Readable too: a device or a FIFO found at the name at the end is
  // written in place from it.
  const int fd = OpenUtf8(DirectoryOf(target), O_TMPFILE | O_RDWR, mode);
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

bool HasNoUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

NameClaim ClaimResult(bool done) {
  if (done) return NameClaim::kClaimed;
  return errno == EEXIST ? NameClaim::kTaken : NameClaim::kFailed;
}

int CreateNamed(OsReplacement* r, mode_t mode) {
  RemoveStaleTemps(DirectoryOf(r->finalPath));
  int fd = -1;
  const bool named = ClaimTempName([&](unsigned long serial) {
    r->tempPath = TempNameBeside(r->finalPath, serial);
    fd = OpenUtf8(r->tempPath, O_WRONLY | O_CREAT | O_EXCL, mode);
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
  RemoveStaleTemps(DirectoryOf(r->finalPath));
  const bool named = ClaimTempName([&](unsigned long serial) {
    r->tempPath = TempNameBeside(r->finalPath, serial);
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
  // The ACL before the mode: the mode's group bits then set its mask.
  return ApplyFileAttrs(fd, r.attrs) && fchmod(fd, mode) == 0;
}

// Copies the whole of from, from its start, into to at its position.
bool CopyWhole(int from, int to) {
  constexpr size_t kBytes = 256 << 10;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBytes]);
  if (!block) {
    errno = ENOMEM;
    return false;
  }
  for (off_t at = 0;;) {
    const ssize_t n = pread(from, block.get(), kBytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, block.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      done += w;
    }
    at += n;
  }
}

// A device or a FIFO at the name is written in place, with the content of
// the finished file fd.
int WriteInPlace(int fd, const std::string& target) {
  const int out = OpenUtf8(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  bool ok = out >= 0 && CopyWhole(fd, out);
  if (out >= 0 && close(out) != 0 && errno != EINTR) ok = false;
  CloseKeepingErrno(fd);
  return ok ? 0 : -1;
}

// The finished file fd as a new file in the directory of r->finalPath, on
// a file system other than its own: a copy, closing fd; -1 with errno set.
int MoveBeside(int fd, OsReplacement* r) {
  const mode_t mode = r->replacing ? 0600 : 0666;
  int beside = OpenUnnamed(r->finalPath, mode);
  if (beside < 0 && HasNoUnnamedFiles(errno)) beside = CreateNamed(r, mode);
  if (beside >= 0 && !CopyWhole(fd, beside)) {
    CloseKeepingErrno(beside);
    if (!r->tempPath.empty()) UnlinkKeepingErrno(r->tempPath);
    r->tempPath.clear();
    beside = -1;
  }
  CloseKeepingErrno(fd);
  return beside;
}

enum class Placed { kReplace, kDone, kFailed };

// The link of a file written before its name was looked at found something
// there: the name is looked at now and replaced by the rules of a name that
// was there from the start (a link followed, the source and recordings
// refused, the old owner and mode taken). kReplace: *fd, maybe another
// descriptor now, is to be finished as r says; kDone: written in place;
// kFailed: errno says why. *fd is closed unless kReplace.
Placed PrepareOverExisting(int* fd, OsReplacement* r, bool* recorded) {
  std::string target;
  int own = -1;
  struct stat existing;
  bool ok = OsResolveDestination(r->finalPath, &target, &own) == 0;
  const bool named = ok && lstat(target.c_str(), &existing) == 0;
  if (ok && !named && errno != ENOENT) ok = false;
  const bool exists = named && !S_ISLNK(existing.st_mode);
  if (ok && exists && IsFileOf(r->avoid, existing)) {
    errno = EINVAL;
    ok = false;
  }
  if (ok && exists && !S_ISREG(existing.st_mode)) {
    return WriteInPlace(*fd, target) == 0 ? Placed::kDone : Placed::kFailed;
  }
  r->finalPath = target;
  r->linkFirst = false;
  if (ok && exists) ok = ExamineReplaced(target, r, recorded);
  if (!ok) {
    CloseKeepingErrno(*fd);
    return Placed::kFailed;
  }
  struct stat written;
  if (exists && fstat(*fd, &written) == 0 && written.st_dev != existing.st_dev) {
    *fd = MoveBeside(*fd, r);  // a link into another file system
    if (*fd < 0) return Placed::kFailed;
  }
  return Placed::kReplace;
}

// A file written before its name is looked at may turn out to replace one,
// and until it has that file's mode no one else may open it. So it is made
// as a plain open would make it (the umask, or the directory's default
// ACL), that mode is kept for a free name, and meanwhile it is its
// owner's alone.
bool KeepPrivate(int fd, OsReplacement* r) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0077) == 0) return true;
  r->plainMode = mode;
  return fchmod(fd, mode & 0700) == 0;
}

}  // namespace

int OsResolveDestination(const std::string& path, std::string* resolved, int* own) {
  *own = SpelledDescriptor(path);
  *resolved = path;
  if (*own >= 0) return 0;
  std::string current = path;
  for (int hop = 0; hop <= kLinkHops; ++hop) {
    if (IsDescriptorEntry(current)) break;
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;  // a link to nothing
    if (!S_ISLNK(st.st_mode)) {
      char dir[PATH_MAX];
      if (hop == 0) return 0;
      if (!realpath(DirectoryOf(current).c_str(), dir)) return -1;
      *resolved = std::string(dir) + current.substr(current.rfind('/'));
      return 0;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = '\0';
    current = target[0] == '/' ? std::string(target) : DirectoryOf(current) + "/" + target;
  }
  errno = ELOOP;
  return -1;
}

bool OsNativePath(const AIFFWChar* path, std::string* native) {
  return ToUtf8(path, native);
}

intptr_t OsOpenRead(const AIFFWChar* path, int64_t* length) {
  *length = -1;
  std::string native;
  if (!ToUtf8(path, &native)) return kNoFile;
  const int own = SpelledDescriptor(native);
  int fd = own >= 0 ? DuplicateForReading(own, length) : -1;
  if (fd < 0) fd = OpenUtf8(native, O_RDONLY);
  if (fd < 0) return kNoFile;
  if (own < 0 || *length < 0) *length = OsFileSize(fd);
  return fd;
}

intptr_t OsOpenWrite(const AIFFWChar* path) {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

ptrdiff_t OsRead(intptr_t file, void* data, size_t bytes) {
  ssize_t n;
  do {
    n = read(static_cast<int>(file), data, bytes);
  } while (n < 0 && errno == EINTR);
  return n;
}

ptrdiff_t OsReadAt(intptr_t file, void* data, size_t bytes, int64_t offset) {
  ssize_t n;
  do {
    n = pread(static_cast<int>(file), data, bytes, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

ptrdiff_t OsWrite(intptr_t file, const void* data, size_t bytes) {
  ssize_t n;
  do {
    n = write(static_cast<int>(file), data, bytes);
  } while (n < 0 && errno == EINTR);
  return n;
}

int OsSeek(intptr_t file, int64_t offset) {
  return lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int OsTruncate(intptr_t file, int64_t length) {
  int result;
  do {
    result = ftruncate(static_cast<int>(file), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : -1;
}

int OsClose(intptr_t file) {
  // Retrying close after EINTR could close a descriptor another thread just got.
  return close(static_cast<int>(file)) == 0 || errno == EINTR ? 0 : -1;
}

int64_t OsFileSize(intptr_t file) {
  struct stat st;
  if (fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Where room is set aside, and from which length: each choice measured by
// bench/run.sh (docs/performance.md gives the figures). On ext4 a write into
// blocks set aside skips the per-page reservations of delayed allocation,
// which saves more than the call costs from about a MiB on (the 16 and 256
// MiB rows on ext4 against "floor program -r", and the 12 KiB and batch
// rows for the call's cost on short files). On tmpfs setting aside clears
// every page first, which costs more than it saves (the tmpfs rows), and
// other file systems were not measured.
constexpr int64_t kReserveFromBytes = 1024 * 1024;

int64_t OsReserve(intptr_t file, int64_t bytes) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  const int fd = static_cast<int>(file);
  const int saved = errno;
  struct statfs fs;
  int64_t reserved = 0;
  if (bytes >= kReserveFromBytes && fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC)
    reserved = bytes;
  // A file system short of room may have set aside part before failing;
  // should that not be given back now, the caller's trim at the end does.
  if (reserved > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 &&
      ftruncate(fd, 0) == 0)
    reserved = 0;
  errno = saved;
  return reserved;
#else
  (void)file;
  (void)bytes;
  return 0;
#endif
}

int OsLastError() {
  return errno;
}

void OsSetLastError(int error) {
  errno = error;
}

int OsErrorFor(OsCause cause) {
  switch (cause) {
    case OsCause::kInvalidArgument:
      return EINVAL;
    case OsCause::kNoData:
      return ENODATA;
    case OsCause::kNoMemory:
      return ENOMEM;
    case OsCause::kTooLarge:
      return EFBIG;
    case OsCause::kChanged:
      return ESTALE;
    case OsCause::kIo:
      break;
  }
  return EIO;
}

intptr_t OsOpenReplacing(const AIFFWChar* path, OsReplacement** replacement, intptr_t avoid,
                         bool* recorded) try {
  *replacement = nullptr;
  *recorded = false;
  std::string native;
  if (!ToUtf8(path, &native)) return kNoFile;
  // Most destinations are names where nothing is yet: the file is written
  // with no name and linked to the name at the end, which fails with EEXIST
  // where something is there, and only then is the name looked at. A look
  // now would cost every new file a search of its directory, made while
  // other writers hold the directory's lock to add their files.
  if (SpelledDescriptor(native) < 0) {
    std::unique_ptr<OsReplacement> pending(new OsReplacement);
    pending->finalPath = native;
    pending->avoid = avoid;
    pending->linkFirst = true;
    const int fd = OpenUnnamed(native, 0666);
    if (fd >= 0 && KeepPrivate(fd, pending.get())) {
      *replacement = pending.release();
      return fd;
    }
    if (fd >= 0) CloseKeepingErrno(fd);
    // No unnamed file there (none on this file system, a directory that
    // refuses one): the name is looked at first, as where names are made.
  }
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
    const int fd = OpenUtf8(target, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    return fd < 0 ? kNoFile : fd;
  }

  std::unique_ptr<OsReplacement> pending(new OsReplacement);
  pending->finalPath = target;
  pending->avoid = avoid;
  if (exists && !ExamineReplaced(target, pending.get(), recorded)) return kNoFile;
  // Until it has the old file's mode, no one else may open the new one.
  const mode_t createMode = exists ? 0600 : 0666;
  int fd = OpenUnnamed(target, createMode);
  if (fd < 0 && HasNoUnnamedFiles(errno)) fd = CreateNamed(pending.get(), createMode);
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
  int fd = static_cast<int>(file);
  if (keep && r->linkFirst) {
    if (r->plainMode != 0 && fchmod(fd, r->plainMode) != 0) {
      CloseKeepingErrno(fd);
      return -1;
    }
    if (LinkDescriptor(fd, r->finalPath.c_str()) == 0) {
      if (close(fd) == 0 || errno == EINTR) return 0;
      UnlinkKeepingErrno(r->finalPath);
      return -1;
    }
    if (errno != EEXIST) {
      CloseKeepingErrno(fd);
      return -1;
    }
    const Placed placed = PrepareOverExisting(&fd, r.get(), recorded);
    if (placed != Placed::kReplace) return placed == Placed::kDone ? 0 : -1;
  }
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

#if defined(ZAIFF_TEST_SEAMS)
void OsForceNamedReplacement(bool named) {
  forceNamed.store(named);
}
#endif

}  // namespace zaiff
