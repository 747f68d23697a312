// File handles on POSIX systems.
//
// How it works: paths arrive as UTF-16 and are turned into UTF-8 with iconv,
// which refuses lone surrogates, so an invalid path fails to open instead of
// creating a file whose name was guessed at. Handles are plain descriptors.
// A replacing write creates ".NAME.PID-N.tmp" beside the destination with
// O_EXCL (so concurrent conversions never share one), gives it the mode of
// the file it will replace, and rename()s it over the destination at the end;
// rename is atomic, so readers see the old file or the new one, never half.
// A symbolic link to a regular file is followed and its target replaced.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/file_lock.h"
#include "platform/file_os.h"

namespace zaiff {

struct OsReplacement {
  std::string tempPath;
  std::string finalPath;
};

namespace {

// Converts a zero-terminated UTF-16 string into UTF-8; false when it is not
// valid UTF-16.
bool ToUtf8(const AIFFWChar* path, std::string* out) try {
  size_t units = 0;
  while (path[units] != 0) ++units;
  if (units == 0) return false;

  const uint16_t probe = 1;
  const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  iconv_t cd = iconv_open("UTF-8", little ? "UTF-16LE" : "UTF-16BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;

  out->assign(units * 3, '\0');  // every UTF-16 unit needs at most 3 bytes
  char* in = const_cast<char*>(reinterpret_cast<const char*>(path));
  size_t inLeft = units * sizeof(AIFFWChar);
  char* dst = &(*out)[0];
  size_t dstLeft = out->size();
  const size_t result = iconv(cd, &in, &inLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (result == static_cast<size_t>(-1) || inLeft != 0) return false;
  out->resize(out->size() - dstLeft);
  return out->find('\0') == std::string::npos;
} catch (const std::bad_alloc&) {
  return false;
}

intptr_t OpenUtf8(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : fd;
}

intptr_t Open(const AIFFWChar* path, int flags) {
  std::string native;
  if (!ToUtf8(path, &native)) {
    errno = EILSEQ;
    return kNoFile;
  }
  return OpenUtf8(native, flags);
}

// The name keeps as much of the destination's name as fits in NAME_MAX
// beside the dot and the suffix, cut at a character boundary, so any name
// that can be a destination has a temporary file beside it.
std::string TempNameBeside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string suffix =
      "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
  const size_t room = NAME_MAX - 1 - suffix.size();
  if (base.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return dir + "." + base + suffix;
}

}  // namespace

bool OsNativePath(const AIFFWChar* path, std::string* native) {
  return ToUtf8(path, native);
}

intptr_t OsOpenRead(const AIFFWChar* path) {
  return Open(path, O_RDONLY);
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

bool OsIsFile(intptr_t file, const AIFFWChar* path) {
  std::string native;
  struct stat open, named;
  if (!ToUtf8(path, &native) || fstat(static_cast<int>(file), &open) != 0 ||
      stat(native.c_str(), &named) != 0)
    return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

intptr_t OsOpenReplacing(const AIFFWChar* path, OsReplacement** replacement) try {
  *replacement = nullptr;
  std::string target;
  if (!ToUtf8(path, &target)) {
    errno = EILSEQ;
    return kNoFile;
  }
  struct stat existing;
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return OpenUtf8(target, O_WRONLY | O_TRUNC);
  // The rename needs only the directory's permission; a file that could not
  // be opened for writing is not to be replaced either.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return kNoFile;

  struct stat link;
  if (exists && lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(target.c_str(), resolved)) return kNoFile;
    target = resolved;
  }

  std::unique_ptr<OsReplacement> pending(new (std::nothrow) OsReplacement);
  if (!pending) return kNoFile;
  pending->finalPath = target;
  intptr_t fd = kNoFile;
  for (int attempt = 0; attempt < 8 && fd == kNoFile; ++attempt) {
    pending->tempPath = TempNameBeside(target);
    fd = OpenUtf8(pending->tempPath, O_WRONLY | O_CREAT | O_EXCL);
    if (fd == kNoFile && errno != EEXIST) break;
  }
  if (fd == kNoFile) return kNoFile;
  if (exists) fchmod(static_cast<int>(fd), existing.st_mode & 07777);
  *replacement = pending.release();
  return fd;
} catch (const std::bad_alloc&) {
  return kNoFile;  // nothing is open yet when a name cannot be built
}

int OsFinishReplacing(OsReplacement* replacement, bool keep) {
  int result = 0;
  if (keep && rename(replacement->tempPath.c_str(), replacement->finalPath.c_str()) != 0)
    result = -1;
  if (!keep || result != 0) unlink(replacement->tempPath.c_str());
  delete replacement;
  return keep ? result : 0;
}

}  // namespace zaiff
