// SPDX-License-Identifier: MIT
// File handles on POSIX systems: thin wrappers over the system's calls.
//
// How it works: paths arrive as UTF-16 and are turned into the bytes of the
// name (text/utf8_utf16.h: UTF-8, with U+DC80..U+DCFF standing for bytes
// that are not); a path that spells no name, such as one with a lone high
// surrogate, fails to open instead of creating a file whose name was guessed
// at. Handles are plain descriptors.
#include "io/file_os_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <new>
#include <string>

#include "io/descriptor_paths_posix.h"
#include "io/file_os.h"
#include "text/utf8_utf16.h"

namespace zaiff {

int Failure() {
  return errno != 0 ? errno : EIO;
}

int OpenNative(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OsNativePath(const AIFFWChar* path, std::string* native) try {
  const size_t units = std::char_traits<AIFFWChar>::length(path);
  if (units == 0) return ENOENT;  // what open("") says
  return Utf16ToUtf8(path, units, native) ? 0 : EILSEQ;
} catch (const std::bad_alloc&) {
  return ENOMEM;
}

namespace {

// A regular file the caller has open for reading, named by its descriptor,
// is read through a duplicate, at offsets of its own: opening it again
// through /proc would cost a walk of /proc per file, which a batch's
// threads contend for. Anything else (a pipe, a descriptor open only for
// writing) is opened afresh, as a name is: -1 says so.
int DuplicateForReading(int own, struct stat* st) {
  const int flags = fcntl(own, F_GETFL);
  int fd = flags >= 0 && (flags & O_ACCMODE) != O_WRONLY ? fcntl(own, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OsOpenRead(const AIFFWChar* path, intptr_t* file, int64_t* length, FileIdentity* identity) {
  *file = kNoFile;
  *length = -1;
  *identity = FileIdentity{};
  std::string native;
  if (const int cause = OsNativePath(path, &native)) return cause;
  const int own = SpelledDescriptor(native);
  struct stat st;
  int fd = own >= 0 ? DuplicateForReading(own, &st) : -1;
  const bool looked = fd >= 0;
  if (fd < 0) fd = OpenNative(native, O_RDONLY);
  if (fd < 0) return Failure();
  // The one look at the open file gives its length and its identity.
  *file = fd;
  if (!looked && fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) *length = static_cast<int64_t>(st.st_size);
  *identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
  return 0;
}

int OsRead(intptr_t file, void* data, size_t bytes, size_t* moved) {
  ssize_t n;
  do {
    n = read(static_cast<int>(file), data, bytes);
  } while (n < 0 && errno == EINTR);
  *moved = n < 0 ? 0 : static_cast<size_t>(n);
  return n < 0 ? Failure() : 0;
}

int OsReadAt(intptr_t file, void* data, size_t bytes, int64_t offset, size_t* moved) {
  ssize_t n;
  do {
    n = pread(static_cast<int>(file), data, bytes, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  *moved = n < 0 ? 0 : static_cast<size_t>(n);
  return n < 0 ? Failure() : 0;
}

int OsWrite(intptr_t file, const void* data, size_t bytes, size_t* moved) {
  ssize_t n;
  do {
    n = write(static_cast<int>(file), data, bytes);
  } while (n < 0 && errno == EINTR);
  *moved = n < 0 ? 0 : static_cast<size_t>(n);
  return n < 0 ? Failure() : 0;
}

int OsSeek(intptr_t file, int64_t offset) {
  return lseek(static_cast<int>(file), static_cast<off_t>(offset), SEEK_SET) < 0 ? Failure() : 0;
}

int OsTruncate(intptr_t file, int64_t length) {
  int result;
  do {
    result = ftruncate(static_cast<int>(file), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : Failure();
}

int OsClose(intptr_t file) {
  // Retrying close after EINTR could close a descriptor another thread just got.
  return close(static_cast<int>(file)) == 0 || errno == EINTR ? 0 : Failure();
}

int64_t OsFileSize(intptr_t file) {
  struct stat st;
  if (fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Where room is set aside, and from which length, each measured by
// bench/run.sh (docs/performance.md gives the figures): on ext4 a write into
// blocks set aside skips the per-page reservations of delayed allocation,
// which saves more than the call costs from about a MiB on (the 16 and 256
// MiB rows on ext4 against "floor program -r"; the 12 KiB and batch rows
// for the call's cost on short files). On tmpfs setting aside clears every
// page first, which costs more than it saves (the tmpfs rows); other file
// systems were not measured.
constexpr int64_t kReserveFromBytes = 1024 * 1024;

int64_t OsReserve(intptr_t file, int64_t bytes) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  const int fd = static_cast<int>(file);
  struct statfs fs;
  int64_t reserved = 0;
  if (bytes >= kReserveFromBytes && fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC)
    reserved = bytes;
  // A file system short of room may have set aside part before failing;
  // should that not be given back now, the caller's trim at the end does.
  if (reserved > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0 &&
      ftruncate(fd, 0) == 0)
    reserved = 0;
  return reserved;
#else
  (void)file;
  (void)bytes;
  return 0;
#endif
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
    case OsCause::kBusy:
      return EBUSY;
    case OsCause::kChanged:
      return ESTALE;
    case OsCause::kIo:
      break;
  }
  return EIO;
}

}  // namespace zaiff
