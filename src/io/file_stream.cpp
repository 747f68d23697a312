// SPDX-License-Identifier: MIT
// Buffering over the operating system's file handles.
//
// A stream holds one buffer and is either a reader or a writer, never both
// at once, which keeps the fast paths in file_stream.h to one comparison.
// Reads larger than the buffer, and writes that do not fit, go straight to
// the file so big transfers are not copied twice.
#include "io/file_stream.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "io/file_lock.h"
#include "io/file_os.h"

namespace zaiff {
namespace {

// A locked writer (the recorder, which flushes each block).
constexpr size_t kBufferBytes = 256 * 1024;
// StreamCopy moves a file through a reader's and a replacing writer's
// buffers. Measured on a 256 MiB file in the page cache: reads of 64 KiB
// cost the system a tenth more than reads of 256 KiB or more, and writes
// below 512 KiB cost a file system more per byte; larger buffers gain
// nothing and push the conversion's data out of the second-level cache.
constexpr size_t kReadBufferBytes = 256 * 1024;
constexpr size_t kReplacingBufferBytes = 512 * 1024;
constexpr uintptr_t kPageBytes = 4096;

// A buffer for a file of the given length: whole pages, no larger than the
// file needs (a short file is read or written in one call), at most most.
// Unknown lengths (-1) get the most.
size_t BufferFor(int64_t bytes, size_t most) {
  if (bytes < 0 || static_cast<uint64_t>(bytes) >= most) return most;
  const size_t pages = (static_cast<size_t>(bytes) + kPageBytes - 1) / kPageBytes;
  return pages == 0 ? kPageBytes : pages * kPageBytes;
}

#if defined(ZAIFF_TEST_SEAMS)
std::atomic<ReadFaultHook> readFaultHook{nullptr};
std::atomic<WriteFaultHook> writeFaultHook{nullptr};
#endif

// A regular file is read at the offsets of its own reads, so that one
// shared with the caller through a duplicated descriptor starts at its
// beginning and leaves the caller's offset alone.
int ReadFromOs(const FileStream* stream, void* data, size_t bytes, size_t* moved) {
#if defined(ZAIFF_TEST_SEAMS)
  if (ReadFaultHook hook = readFaultHook.load()) {
    if (hook(bytes)) {
      *moved = 0;
      return OsErrorFor(OsCause::kIo);
    }
  }
#endif
  if (stream->length < 0) return OsRead(stream->handle, data, bytes, moved);
  return OsReadAt(stream->handle, data, bytes, stream->consumed, moved);
}

// Reads into the stream's buffer or, for a large request, the caller's.
// A short read that ends at the length the file had when it was opened is
// its end: asking again would cost a call to be told so. A file that has
// grown or shrunk since, or a system that returns short reads before the
// end, is read on until a read returns nothing.
int FillFromOs(FileStream* stream, void* into, size_t bytes, size_t* got) {
  if (const int cause = ReadFromOs(stream, into, bytes, got)) return cause;
  const size_t n = *got;
  stream->consumed += static_cast<int64_t>(n);
  const bool shortRead = n < bytes;
  stream->atEnd =
      n == 0 || (shortRead && stream->length >= 0 && stream->consumed == stream->length);
  return 0;
}

// Writes all bytes or fails: a short write from the system is retried.
int WriteAllToOs(intptr_t file, const unsigned char* data, size_t bytes) {
  while (bytes > 0) {
    size_t n = 0;
    if (const int cause = OsWrite(file, data, bytes, &n)) return cause;
    if (n == 0) return OsErrorFor(OsCause::kIo);
    data += n;
    bytes -= n;
  }
  return 0;
}

int WriteAll(intptr_t file, const unsigned char* data, size_t bytes) {
#if defined(ZAIFF_TEST_SEAMS)
  // The hook is asked once per write; the part it lets through goes
  // straight to the system, so a test sees exactly the faults it asked for.
  if (WriteFaultHook hook = writeFaultHook.load()) {
    int cause = OsErrorFor(OsCause::kIo);
    const size_t allowed = hook(bytes, &cause);
    if (allowed < bytes) {
      WriteAllToOs(file, data, allowed);
      return cause;
    }
  }
#endif
  return WriteAllToOs(file, data, bytes);
}

// Sets the error indicator and keeps the first cause: what fails after it
// (a flush of a broken stream, its close) is a consequence. Returns the
// first cause.
int MarkFailed(FileStream* stream, int cause) {
  if (!stream->failed) {
    stream->failed = true;
    stream->error = cause;
  }
  return stream->error;
}

// The stream and its buffer are one allocation, the buffer starting on a
// page boundary: the system's copies between the page cache and a buffer at
// the same offset within a page run at full speed, and a buffer a few bytes
// off a page costs the kernel's copies a third more time.
unsigned char* OwnBuffer(FileStream* stream) {
  const auto after = reinterpret_cast<uintptr_t>(stream + 1);
  return reinterpret_cast<unsigned char*>((after + kPageBytes - 1) & ~(kPageBytes - 1));
}

// Fills the stream's own buffer, which from then on holds what it reads,
// even when it began with the caller's bytes.
int Refill(FileStream* stream, size_t* got) {
  stream->buffer = OwnBuffer(stream);
  return FillFromOs(stream, stream->buffer, stream->capacity, got);
}

// nullptr when there is no memory; the file is the caller's to close then.
FileStream* NewStream(intptr_t file, bool writing, size_t capacity) {
  void* block = std::malloc(sizeof(FileStream) + kPageBytes + capacity);
  if (!block) return nullptr;
  auto* stream = new (block) FileStream{};
  stream->buffer = OwnBuffer(stream);
  stream->capacity = capacity;
  stream->length = -1;
  stream->writing = writing;
  stream->handle = file;
  return stream;
}

// A stream over file into *stream; without memory, file is closed.
int StreamOver(intptr_t file, bool writing, size_t capacity, FileStream** stream) {
  *stream = NewStream(file, writing, capacity);
  if (*stream) return 0;
  OsClose(file);
  return OsErrorFor(OsCause::kNoMemory);
}

// Frees the stream; returns its first cause, or 0 when its life went well.
int Free(FileStream* stream) {
  const int cause = StreamError(stream);
  std::free(stream);
  return cause;
}

// Gives back the room set aside beyond the end of a file that came out
// shorter than expected (its source shrank meanwhile); the file is as long
// as before either way, so a failure here costs only space.
void GiveBackUnused(const FileStream* stream) {
  if (stream->reserved <= 0) return;
  const int64_t length = OsFileSize(stream->handle);
  if (length < 0 || length >= stream->reserved) return;
  OsTruncate(stream->handle, length);
}

int InvalidArgument() {
  return OsErrorFor(OsCause::kInvalidArgument);
}

}  // namespace

// A reader's buffer fits its file, so a short file takes one read and a
// small allocation that the heap hands back for the next one.
int StreamOpenRead(const AIFFWChar* path, FileStream** stream) {
  *stream = nullptr;
  if (!path) return InvalidArgument();
  intptr_t file = kNoFile;
  int64_t length = -1;
  FileIdentity identity;
  if (const int cause = OsOpenRead(path, &file, &length, &identity)) return cause;
  if (const int cause = StreamOver(file, false, BufferFor(length, kReadBufferBytes), stream))
    return cause;
  (*stream)->length = length;
  (*stream)->identity = identity;
  return 0;
}

int StreamOverOpenFile(intptr_t file, int64_t length, const unsigned char* start, size_t startBytes,
                       bool metEnd, FileStream** stream) {
  *stream = nullptr;
  const size_t capacity = BufferFor(length, kReadBufferBytes);
  // Should the caller have read more than the buffer holds, the rest is
  // read again: only a regular file can be.
  if (file == kNoFile || (startBytes > 0 && !start) ||
      (length >= 0 && static_cast<uint64_t>(length) < startBytes) ||
      (length < 0 && startBytes > capacity))
    return InvalidArgument();
  FileStream* opened = NewStream(file, false, capacity);
  if (!opened) return OsErrorFor(OsCause::kNoMemory);
  opened->borrowed = true;
  opened->length = length;
  // The caller's bytes are read where they are, not copied: a reader
  // writes into its buffer only to refill it, which moves it to its own.
  const size_t held = startBytes < capacity ? startBytes : capacity;
  if (held > 0) opened->buffer = const_cast<unsigned char*>(start);
  opened->end = held;
  opened->consumed = static_cast<int64_t>(held);
  opened->atEnd = length >= 0 && opened->consumed == length;
  opened->wholeAtOpen = metEnd && opened->atEnd;
  *stream = opened;
  return 0;
}

int StreamClose(FileStream* stream) {
  if (!stream) return InvalidArgument();
  const int flushed = StreamFlush(stream);
  const int closed = stream->borrowed ? 0 : OsClose(stream->handle);
  if (flushed == 0 && closed != 0) MarkFailed(stream, closed);
  return Free(stream);
}

size_t StreamReadSlow(void* data, size_t bytes, FileStream* stream) {
  if (stream->writing) {
    MarkFailed(stream, InvalidArgument());
    return 0;
  }
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < bytes) {
    const size_t held = stream->end - stream->pos;
    if (held > 0) {
      const size_t n = held < bytes - done ? held : bytes - done;
      std::memcpy(out + done, stream->buffer + stream->pos, n);
      stream->pos += n;
      done += n;
      continue;
    }
    if (stream->failed || stream->atEnd) break;
    const size_t want = bytes - done;
    // A request at least as large as the buffer skips it.
    const bool direct = want >= stream->capacity;
    size_t n = 0;
    const int cause = direct ? FillFromOs(stream, out + done, want, &n) : Refill(stream, &n);
    if (cause != 0) {
      MarkFailed(stream, cause);
      break;
    }
    if (n == 0) break;
    if (direct) {
      done += n;
    } else {
      stream->pos = 0;
      stream->end = n;
    }
  }
  return done;
}

size_t StreamWriteSlow(const void* data, size_t bytes, FileStream* stream) {
  if (!stream->writing || stream->failed) {
    MarkFailed(stream, InvalidArgument());
    return 0;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  const size_t taken = bytes;
  const size_t room = stream->capacity - stream->pos;
  if (bytes <= room) {
    std::memcpy(stream->buffer + stream->pos, in, bytes);
    stream->pos += bytes;
    return bytes;
  }
  // The buffer is topped up before it goes, so the file is written in whole
  // buffers at whole-buffer offsets: the system then fills whole pages and
  // never comes back to the end of the last write.
  if (stream->pos > 0) {
    std::memcpy(stream->buffer + stream->pos, in, room);
    stream->pos = stream->capacity;
    in += room;
    bytes -= room;
    if (StreamFlush(stream) != 0) return 0;
  }
  if (bytes >= stream->capacity) {
    if (const int cause = WriteAll(stream->handle, in, bytes)) {
      MarkFailed(stream, cause);
      return 0;
    }
    return taken;
  }
  std::memcpy(stream->buffer, in, bytes);
  stream->pos = bytes;
  return taken;
}

FileIdentity StreamIdentity(const FileStream* stream) {
  return stream->identity.known ? stream->identity : OsIdentify(stream->handle);
}

bool StreamChangedSinceOpen(const FileStream* reader) {
  const int64_t opened = reader->length;
  if (opened < 0) return false;
  if (reader->consumed != opened) return true;
  return !reader->wholeAtOpen && OsFileSize(reader->handle) != opened;
}

bool StreamInPlace(const FileStream* writer) {
  return writer->writing && !writer->replacement;
}

int StreamFlush(FileStream* stream) {
  const size_t pending = stream->writing ? stream->pos : 0;
  stream->pos = stream->writing ? 0 : stream->pos;
  if (stream->failed) return stream->error;
  if (pending == 0) return 0;
  const int cause = WriteAll(stream->handle, stream->buffer, pending);
  return cause == 0 ? 0 : MarkFailed(stream, cause);
}

void StreamClearError(FileStream* stream) {
  if (stream->writing) stream->pos = 0;
  stream->failed = false;
  stream->error = 0;
}

int StreamTruncate(FileStream* stream, int64_t length) {
  if (length < 0) return InvalidArgument();
  if (const int cause = StreamFlush(stream)) return cause;
  const int cause = OsTruncate(stream->handle, length);
  return cause == 0 ? 0 : MarkFailed(stream, cause);
}

int StreamSeek(FileStream* stream, int64_t offset) {
  if (offset < 0) return InvalidArgument();
  if (const int cause = StreamFlush(stream)) return cause;
  if (const int cause = OsSeek(stream->handle, offset)) return MarkFailed(stream, cause);
  stream->pos = 0;
  stream->end = 0;
  stream->consumed = offset;
  stream->atEnd = false;
  return 0;
}

int StreamCopy(FileStream* source, FileStream* destination, StreamConvert convert) {
  if (source->writing || !destination->writing) return InvalidArgument();
  for (;;) {
    if (source->failed) return source->error;
    if (destination->failed) return destination->error;
    if (source->pos == source->end) {
      if (source->atEnd) return 0;
      // Refills read whole buffers, so after the first they start on page
      // boundaries of the file, as the writer's flushes do.
      size_t n = 0;
      if (const int cause = Refill(source, &n)) return MarkFailed(source, cause);
      source->pos = 0;
      source->end = n;
      continue;
    }
    if (destination->pos == destination->capacity) {
      if (const int cause = StreamFlush(destination)) return cause;
      continue;
    }
    const size_t held = source->end - source->pos;
    const size_t room = destination->capacity - destination->pos;
    const size_t n = held < room ? held : room;
    convert(destination->buffer + destination->pos, source->buffer + source->pos, n);
    source->pos += n;
    destination->pos += n;
  }
}

int StreamOpenReplacing(const AIFFWChar* path, FileStream** stream, const FileIdentity* source,
                        int64_t expectedBytes, bool* recorded, OsPlacement placement,
                        NamedTemporaryWatch watch) {
  *stream = nullptr;
  bool refusedAsRecorded = false;
  if (recorded) *recorded = false;
  if (!path) return InvalidArgument();
  intptr_t file = kNoFile;
  OsReplacement* replacement = nullptr;
  const int cause = OsOpenReplacing(path, source ? *source : FileIdentity{}, placement, &file,
                                    &replacement, &refusedAsRecorded, watch);
  if (cause != 0) {
    if (recorded) *recorded = refusedAsRecorded;
    return cause;
  }
  FileStream* opened = NewStream(file, true, BufferFor(expectedBytes, kReplacingBufferBytes));
  if (!opened) {
    if (replacement)
      OsFinishReplacing(replacement, file, false, &refusedAsRecorded);
    else
      OsClose(file);
    return OsErrorFor(OsCause::kNoMemory);
  }
  opened->replacement = replacement;
  if (replacement) opened->reserved = OsReserve(file, expectedBytes);
  *stream = opened;
  return 0;
}

int StreamCommit(FileStream* stream, bool* recorded) {
  bool refusedAsRecorded = false;
  if (recorded) *recorded = false;
  if (!stream) return InvalidArgument();
  const bool ok = StreamFlush(stream) == 0;
  if (ok) GiveBackUnused(stream);
  const int finished = stream->replacement ? OsFinishReplacing(stream->replacement, stream->handle,
                                                               ok, &refusedAsRecorded)
                                           : OsClose(stream->handle);
  if (recorded) *recorded = refusedAsRecorded;
  if (ok && finished != 0) MarkFailed(stream, finished);
  return Free(stream);
}

void StreamDiscard(FileStream* stream) {
  if (!stream) return;
  bool recorded = false;
  if (stream->replacement)
    OsFinishReplacing(stream->replacement, stream->handle, false, &recorded);
  else
    OsClose(stream->handle);
  std::free(stream);
}

int StreamOpenScratch(const AIFFWChar* directory, FileStream** stream) {
  *stream = nullptr;
  if (!directory) return InvalidArgument();
  intptr_t file = kNoFile;
  if (const int cause = OsOpenScratch(directory, &file)) return cause;
  return StreamOver(file, true, kReplacingBufferBytes, stream);
}

int StreamReadBack(FileStream* writer, FileStream** reader) {
  *reader = nullptr;
  if (!writer->writing) return InvalidArgument();
  if (const int cause = StreamFlush(writer)) return cause;
  const int64_t length = OsFileSize(writer->handle);
  if (length < 0) return OsErrorFor(OsCause::kIo);
  return StreamOverOpenFile(writer->handle, length, nullptr, 0, false, reader);
}

int StreamOpenLocked(const AIFFWChar* path, LockOutcome* outcome, FileStream** stream) {
  *outcome = LockOutcome{};
  *stream = nullptr;
  if (!path) return InvalidArgument();
  intptr_t file = kNoFile;
  if (const int cause = OsOpenLocked(path, outcome, &file)) return cause;
  return StreamOver(file, true, kBufferBytes, stream);
}

void StreamCloseFileOnly(FileStream* stream) {
  if (!stream->borrowed) OsClose(stream->handle);
}

void StreamCloseRemoving(FileStream* stream, const AIFFWChar* path) {
  const intptr_t file = stream->handle;
  std::free(stream);  // what it buffered is not wanted
  OsCloseRemoving(file, path);
}

#if defined(ZAIFF_TEST_SEAMS)
void StreamSetFaultHooks(ReadFaultHook readHook, WriteFaultHook writeHook) {
  readFaultHook.store(readHook);
  writeFaultHook.store(writeHook);
}
#endif

}  // namespace zaiff
