// SPDX-License-Identifier: MIT
// Where a command reads a WAV or AIFF file from: a named file, or "-" for
// standard input.
//
// A regular file is read where it is: the library's conversion is given
// the descriptor that was checked and the bytes read from it already, so
// that both read one file whatever happens to its name meanwhile, it need
// not be one that could be opened again, and it is read once. A stream (a pipe, a FIFO, a socket,
// standard input at an offset other than 0) can be read only once, so when the library is to read
// it after its header has been looked at, its bytes are first kept in an unnamed temporary file,
// and the library is given that file's descriptor.
#ifndef ZAIFF_TOOLS_SOURCE_INPUT_H
#define ZAIFF_TOOLS_SOURCE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "filefacts/file_identity.h"
#include "header_reader.h"

namespace zaiff {

// Enough for any header worth reading; a data chunk further in is reported as
// beyond the bytes read. A file to convert is read this far at once: the
// library goes on from there, so a short file is read whole in one call.
constexpr size_t kHeaderReadBytes = 64 << 10;
// What a first read takes of a file only looked at: a plain header and the
// chunk heads after it. Only a header the reader could not finish in it has
// more read, up to kHeaderReadBytes.
constexpr size_t kFirstReadBytes = 4 << 10;

// Room for bytes that a read is about to fill: left as it is rather than
// zeroed first, as every byte kept is one read.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// A file's first bytes, as read.
using StartBytes = std::vector<unsigned char, UnfilledAllocator<unsigned char>>;

enum class SourceUse {
  kHeader,   // only its first bytes and its length are wanted
  kConvert,  // the library will read it too, if it holds sound
  kForce,    // the library will read it, whatever it holds (--force)
};

class Source {
 public:
  Source() = default;
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Opens path ("-": standard input) and reads its first bytes. For
  // kConvert, a stream is kept whole, but no more than keepLimit bytes when
  // that is not 0 (overLimit() tells whether it went on). Returns false with
  // failure() set.
  bool Open(const std::string& path, SourceUse use, uint64_t keepLimit);

  const std::string& shown() const { return shown_; }
  // The path it was opened by; empty for standard input, which has no name.
  const std::string& name() const { return name_; }
  // The file the source came through (a name, standard input, a FIFO),
  // taken once at the open: a destination that is that file is the
  // source's own, whatever path spells it and however the bytes are kept.
  const FileIdentity& identity() const { return identity_; }
  const std::string& failure() const { return failure_; }
  // For a stream read only for its header, false when it went on past the
  // end its header declares (it may never end): length() is then how far
  // it was read.
  bool lengthKnown() const { return lengthKnown_; }
  uint64_t length() const { return length_; }
  // The header, as read from the file's first bytes.
  const HeaderInfo& header() const { return header_; }
  bool overLimit() const { return overLimit_; }
  // The file's first bytes, as many as were read for its header.
  const StartBytes& start() const { return start_; }
  // The read that gave start() met the file's end at length(): they are
  // the whole file as it was then.
  bool metEnd() const { return metEnd_; }
  // What the library is to open: a path naming the descriptor of the file
  // that was checked or of the one that holds the stream's bytes.
  const std::string& libraryPath() const { return libraryPath_; }
  // A descriptor of its own for that file, to be read with pread; -1 with
  // errno set when there is none (a stream read only for its header).
  int Duplicate() const;
  // The descriptor that path names, -1 when there is none; start() holds
  // that file's first bytes and length() its length.
  int readable() const { return readable_; }

 private:
  bool OpenStream(int fd, SourceUse use, uint64_t keepLimit);
  bool ReadStreamStart(int fd);
  bool Kept();
  bool ReadStart(int fd, SourceUse use);
  bool ReadStartUpTo(int fd, size_t bytes);
  bool Refuse(const std::string& reason);
  void HandOver(int fd);
  void ReadHeaderOfEndlessStream();

  std::string shown_;
  std::string name_;
  std::string failure_;
  std::string libraryPath_;
  FileIdentity identity_;
  uint64_t length_ = 0;
  StartBytes start_;
  HeaderInfo header_;
  bool overLimit_ = false;
  bool lengthKnown_ = true;
  bool metEnd_ = false;
  int kept_ = -1;      // the file the library reads: the one checked, or a stream's copy
  int readable_ = -1;  // the descriptor libraryPath_ names
};

// $TMPDIR, or /tmp where it is unset or empty.
std::string TemporaryDirectory();

// A new file with no name in $TMPDIR or /tmp (*directory says which), open
// for reading and writing; -1 with errno set.
int UnnamedTemporaryFile(std::string* directory);

// Where the first read of path failed (an I/O error's place, since the
// library reports only its errno): true with *offset set, or false when the
// whole file reads now.
bool FindUnreadableByte(const std::string& path, uint64_t* offset);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_SOURCE_INPUT_H
