// SPDX-License-Identifier: MIT
#include "source_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/cli_common.h"
#include "common/quoted_name.h"
#include "file_signature.h"
#include "filefacts/unnamed_file_posix.h"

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

// A file with no name, so that nothing is left behind however the process
// ends; where the file system cannot make one, a named file removed at once.
int UnnamedTemporary(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || !UnnamedFilesUnsupported(errno)) return fd;
  std::string name = dir + "/zorvane-aiff-XXXXXX";
  const int named = mkostemp(&name[0], O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

std::string ReadFailure(int error, uint64_t offset) {
  return ErrorText(error) + " while reading the source at byte " + std::to_string(offset);
}

// How far a stream read only for its header is counted, once its first
// bytes are in: to the end its header declares (and a pad byte), a byte past
// which shows that it goes on. False: to its end, as an unfinished
// recording's samples lie past its container. A header that gives no size
// (the 0xFFFFFFFF of streaming writers) is counted to the stream's end, so
// that its length is known and the writer is not cut off, but no further
// than 32-bit sizes could have counted; a stream with no header at all no
// further than its first bytes.
bool HeaderCountLimit(const StartBytes& start, uint64_t* limit) {
  const HeaderInfo h = ReadHeader(start.data(), start.size(), start.size());
  if (h.unfinishedRecording) return false;
  *limit = h.kind == FileKind::kUnknown ? start.size()
           : OpenSized(h)               ? uint64_t{UINT32_MAX} + 8
                                        : ContainerEnd(h) + 1;
  return true;
}

// Of a header that gives no size, what its sizes make the reader report
// about the length: the stream's true length is what counts.
void DropOpenSizeProblems(HeaderInfo* h) {
  auto& problems = h->problems;
  problems.erase(std::remove_if(problems.begin(), problems.end(),
                                [](const ProblemInfo& p) {
                                  return p.problem == Problem::kContainerSizeMismatch ||
                                         p.problem == Problem::kChunkBeyondEnd;
                                }),
                 problems.end());
}

}  // namespace

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

int UnnamedTemporaryFile(std::string* directory) {
  *directory = TemporaryDirectory();
  return UnnamedTemporary(*directory);
}

Source::~Source() {
  if (kept_ >= 0) close(kept_);
}

bool Source::Refuse(const std::string& reason) {
  failure_ = reason;
  return false;
}

bool Source::ReadStart(int fd, SourceUse use) {
  const size_t first = use != SourceUse::kHeader ? kHeaderReadBytes : kFirstReadBytes;
  if (!ReadStartUpTo(fd, first)) return false;
  header_ = ReadHeader(start_.data(), start_.size(), length_);
  if (!header_.wantsMoreBytes || start_.size() < first || first == kHeaderReadBytes) return true;
  if (!ReadStartUpTo(fd, kHeaderReadBytes)) return false;
  header_ = ReadHeader(start_.data(), start_.size(), length_);
  return true;
}

// Reads the file's first bytes, no more than its length, into start_. A
// file read to its length is asked for a byte more, so that the read
// itself tells whether it met the end: when one read gave the whole file
// and stopped there, the conversion need not look again.
bool Source::ReadStartUpTo(int fd, size_t bytes) {
  const auto want = static_cast<size_t>(length_ < bytes ? length_ : bytes);
  const bool whole = want == length_;
  metEnd_ = false;
  size_t got = start_.size();
  start_.resize(whole ? want + 1 : want);
  while (got < want) {
    const ssize_t n = pread(fd, start_.data() + got, start_.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refuse(ReadFailure(errno, got));
    if (n == 0) break;  // the file shrank since it was measured
    metEnd_ = whole && got == 0 && static_cast<size_t>(n) == want;
    got += static_cast<size_t>(n);
  }
  // Past the length, the file grew since it was measured: the conversion
  // finds that out as it reads on.
  start_.resize(got < want ? got : want);
  return true;
}

// A stream known only to go on past a point: its header is read as if the
// stream ended where the header says it does, and the size the header
// declares is compared with nothing but that the stream went on past it.
// A header that gives no size (0xFFFFFFFF as the container's size) leaves
// nothing to compare: its chunks' sizes are the same mark.
void Source::ReadHeaderOfEndlessStream() {
  const HeaderInfo first = ReadHeader(start_.data(), start_.size(), start_.size());
  const bool sized = first.kind != FileKind::kUnknown && first.containerSize != UINT32_MAX;
  const uint64_t declared = ContainerEnd(first);
  const uint64_t assumed = first.kind == FileKind::kUnknown ? start_.size() : declared;
  header_ = ReadHeader(start_.data(), start_.size(), std::max<uint64_t>(assumed, start_.size()));
  auto& problems = header_.problems;
  problems.erase(std::remove_if(problems.begin(), problems.end(),
                                [&](const ProblemInfo& p) {
                                  return p.problem == Problem::kContainerSizeMismatch ||
                                         (!sized && p.problem == Problem::kChunkBeyondEnd);
                                }),
                 problems.end());
  if (!sized) return;
  problems.insert(problems.begin(),
                  ProblemInfo{Problem::kContainerSizeMismatch,
                              header_.containerId + " size " +
                                  std::to_string(header_.containerSize) + " means a stream of " +
                                  std::to_string(declared) + " bytes, but it goes on past them"});
}

// Reads a stream's first bytes, as many as a header read takes, into
// start_. A stream that ends first is shorter.
bool Source::ReadStreamStart(int fd) {
  start_.resize(kHeaderReadBytes);
  const ssize_t n = ReadFully(fd, start_.data(), start_.size());
  if (n < 0) {
    start_.clear();
    return Refuse(ReadFailure(errno, 0));
  }
  start_.resize(static_cast<size_t>(n));
  length_ = static_cast<uint64_t>(n);
  return true;
}

// A stream's bytes go to a temporary file for the library, or, when only its
// header is wanted, its first bytes are kept and the rest only counted, as
// far as its header says it goes: a stream may never end. A stream to be
// converted is looked at first: one whose first bytes hold no sound (text
// piped in by mistake) is refused from them, neither read on nor kept.
bool Source::OpenStream(int fd, SourceUse use, uint64_t keepLimit) {
  const std::string dir = TemporaryDirectory();
  const auto cannotKeep = [&] {
    return Refuse("cannot keep " + QuotedName(shown_) + " in a temporary file in " +
                  QuotedName(dir) + ": " + ErrorText(errno));
  };
  if (use != SourceUse::kHeader) {
    if (!ReadStreamStart(fd)) return false;
    if (use == SourceUse::kConvert && HoldsNoSound(start_.data(), start_.size())) {
      header_ = ReadHeader(start_.data(), start_.size(), length_);
      return true;
    }
    kept_ = UnnamedTemporary(dir);
    if (kept_ < 0)
      return Refuse("cannot make a temporary file in " + QuotedName(dir) + ": " + ErrorText(errno));
    if (!WriteFully(kept_, start_.data(), start_.size())) return cannotKeep();
    if (start_.size() < kHeaderReadBytes) return Kept();
  }
  std::vector<unsigned char> block(kCopyBytes);
  bool limited = false;
  uint64_t countLimit = 0;
  for (;;) {
    size_t want = block.size();
    if (use == SourceUse::kHeader && !limited && start_.size() == kHeaderReadBytes) {
      limited = HeaderCountLimit(start_, &countLimit);
    }
    if (limited) {
      if (length_ > countLimit) {
        lengthKnown_ = false;
        break;
      }
      want = static_cast<size_t>(std::min<uint64_t>(want, countLimit + 1 - length_));
    }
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
    if (kept_ >= 0 && !WriteFully(kept_, block.data(), count)) return cannotKeep();
    length_ += count;
  }
  if (kept_ >= 0) return Kept();
  if (lengthKnown_) {
    header_ = ReadHeader(start_.data(), start_.size(), length_);
    if (use == SourceUse::kHeader && OpenSized(header_)) DropOpenSizeProblems(&header_);
  } else {
    ReadHeaderOfEndlessStream();
  }
  return true;
}

// The stream is whole in its temporary file, which the library is given.
bool Source::Kept() {
  if (lseek(kept_, 0, SEEK_SET) != 0) return Refuse(ErrorText(errno));
  HandOver(kept_);
  header_ = ReadHeader(start_.data(), start_.size(), length_);
  return true;
}

// The library is given the very file that was checked, through its
// descriptor: by the time it opens a name, the name may lead elsewhere. It
// reads a regular file named so through a duplicate of the descriptor, as
// the decoder does, so the file need not be one that could be opened again
// (another user's file on standard input).
void Source::HandOver(int fd) {
  readable_ = fd;
  libraryPath_ = "/proc/self/fd/" + std::to_string(fd);
}

int Source::Duplicate() const {
  if (readable_ < 0) {
    errno = EBADF;
    return -1;
  }
  return fcntl(readable_, F_DUPFD_CLOEXEC, 0);
}

bool Source::Open(const std::string& path, SourceUse use, uint64_t keepLimit) {
  shown_ = ShownName(path, false);
  const bool standardInput = IsStdio(path);
  if (!standardInput) name_ = path;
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
  identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
  if (S_ISDIR(st.st_mode)) return Refuse(ErrorText(EISDIR));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return Refuse(isatty(fd) ? "is a terminal; redirect a file or a pipe into it"
                             : "is a device, not a regular file or a pipe");
  }
  if (S_ISREG(st.st_mode)) {
    const off_t at = standardInput ? lseek(fd, 0, SEEK_CUR) : 0;
    if (at == 0) {
      length_ = static_cast<uint64_t>(st.st_size);
      if (!ReadStart(fd, use)) return false;
      HandOver(fd);
      if (!standardInput) {
        kept_ = fd;
        closer.owned = false;
      }
      return true;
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
