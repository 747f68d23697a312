// SPDX-License-Identifier: MIT
#include "source_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cli_common.h"
#include "quoted_name.h"

namespace zaiff {
namespace {

constexpr size_t kCopyBytes = 64 << 10;

// Reads up to bytes at the descriptor's position; fewer only at its end.
// Returns the count, or -1 with errno set.
ssize_t ReadFully(int fd, unsigned char* data, size_t bytes) {
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = read(fd, data + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool WriteFully(int fd, const unsigned char* data, size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = write(fd, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A file with no name, so that nothing is left behind however the process
// ends; where the file system cannot make one, a named file removed at once.
int UnnamedTemporary(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/zorvane-aiff-XXXXXX";
  const int named = mkostemp(&name[0], O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

std::string ReadFailure(int error, uint64_t offset) {
  return ErrorText(error) + " while reading the source at byte " + std::to_string(offset);
}

}  // namespace

Source::~Source() {
  if (kept_ >= 0) close(kept_);
}

bool Source::Refuse(const std::string& reason) {
  failure_ = reason;
  return false;
}

bool Source::ReadStart(int fd) {
  if (!ReadStartUpTo(fd, kFirstReadBytes)) return false;
  header_ = ReadHeader(start_.data(), start_.size(), length_);
  if (!header_.wantsMoreBytes || start_.size() < kFirstReadBytes) return true;
  if (!ReadStartUpTo(fd, kHeaderReadBytes)) return false;
  header_ = ReadHeader(start_.data(), start_.size(), length_);
  return true;
}

// Reads the file's first bytes, no more than its length, into start_.
bool Source::ReadStartUpTo(int fd, size_t bytes) {
  const uint64_t want = length_ < bytes ? length_ : bytes;
  size_t got = start_.size();
  start_.resize(static_cast<size_t>(want));
  while (got < start_.size()) {
    const ssize_t n = pread(fd, start_.data() + got, start_.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse(ReadFailure(errno, got));
    if (n == 0) break;  // the file shrank since it was measured
    got += static_cast<size_t>(n);
  }
  start_.resize(got);
  return true;
}

// A stream's bytes go to a temporary file for the library, or, when only its
// header is wanted, its first bytes are kept and the rest only counted.
bool Source::OpenStream(int fd, SourceUse use, uint64_t keepLimit) {
  const std::string dir = TemporaryDirectory();
  if (use == SourceUse::kConvert) {
    kept_ = UnnamedTemporary(dir);
    if (kept_ < 0)
      return Refuse("cannot make a temporary file in " + QuotedName(dir) + ": " + ErrorText(errno));
  }
  std::vector<unsigned char> block(kCopyBytes);
  for (;;) {
    size_t want = block.size();
    if (kept_ >= 0 && keepLimit != 0 && keepLimit - length_ < want) {
      want = static_cast<size_t>(keepLimit - length_);
      if (want == 0) {
        // One byte more tells a stream that ends right at the limit from a longer one.
        unsigned char probe;
        const ssize_t n = ReadFully(fd, &probe, 1);
        if (n < 0) return Refuse(ReadFailure(errno, length_));
        overLimit_ = n == 1;
        break;
      }
    }
    const ssize_t n = ReadFully(fd, block.data(), want);
    if (n < 0) return Refuse(ReadFailure(errno, length_));
    if (n == 0) break;
    const auto count = static_cast<size_t>(n);
    if (start_.size() < kHeaderReadBytes) {
      const size_t take = std::min(count, kHeaderReadBytes - start_.size());
      start_.insert(start_.end(), block.begin(), block.begin() + static_cast<ptrdiff_t>(take));
    }
    if (kept_ >= 0 && !WriteFully(kept_, block.data(), count)) {
      return Refuse("cannot keep " + QuotedName(shown_) + " in a temporary file in " +
                    QuotedName(dir) + ": " + ErrorText(errno));
    }
    length_ += count;
  }
  if (kept_ >= 0) {
    if (lseek(kept_, 0, SEEK_SET) != 0) return Refuse(ErrorText(errno));
    libraryPath_ = "/proc/self/fd/" + std::to_string(kept_);
  }
  header_ = ReadHeader(start_.data(), start_.size(), length_);
  return true;
}

// The library is given the very file that was checked, through its
// descriptor: by the time it opens a name, the name may lead elsewhere.
bool Source::HandOver(int fd) {
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const int probe = open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (probe < 0) return false;
  close(probe);
  libraryPath_ = own;
  if (fd != STDIN_FILENO) kept_ = fd;
  return true;
}

bool Source::Open(const std::string& path, SourceUse use, uint64_t keepLimit) {
  shown_ = ShownName(path, false);
  const bool standardInput = IsStdio(path);
  // Non-blocking at first, so that opening a device or a FIFO with no writer
  // does not wait before it has been looked at.
  int fd = standardInput ? STDIN_FILENO
                         : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Refuse("cannot open: " + ErrorText(errno));
  struct Closer {
    int& fd;
    bool owned;
    ~Closer() {
      if (owned && fd >= 0) close(fd);
    }
  } closer{fd, !standardInput};

  struct stat st;
  if (fstat(fd, &st) != 0) return Refuse("cannot read: " + ErrorText(errno));
  if (S_ISDIR(st.st_mode)) return Refuse(ErrorText(EISDIR));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return Refuse(isatty(fd) ? "is a terminal; redirect a file or a pipe into it"
                             : "is a device, not a regular file or a pipe");
  }
  if (S_ISREG(st.st_mode)) {
    const off_t at = standardInput ? lseek(fd, 0, SEEK_CUR) : 0;
    if (at == 0) {
      length_ = static_cast<uint64_t>(st.st_size);
      if (!ReadStart(fd)) return false;
      if (use == SourceUse::kHeader || HandOver(fd)) {
        if (!standardInput && use == SourceUse::kConvert) closer.owned = false;
        return true;
      }
      // Readable through the descriptor it was handed but not to be opened
      // again (another user's file on standard input): read as a stream.
      start_.clear();
      length_ = 0;
    }
    // Standard input part-way through a file: the library would start at its beginning.
  } else if (S_ISFIFO(st.st_mode) && !standardInput) {
    // A FIFO is read as a pipe is, waiting for its writer.
    const int blocking = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (blocking < 0) return Refuse("cannot open: " + ErrorText(errno));
    close(fd);
    fd = blocking;
  }
  return OpenStream(fd, use, keepLimit);
}

bool FindUnreadableByte(const std::string& path, uint64_t* offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  std::vector<unsigned char> block(kCopyBytes);
  uint64_t at = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    at += static_cast<uint64_t>(n);
  }
  close(fd);
  *offset = at;
  return failed;
}

}  // namespace zaiff
