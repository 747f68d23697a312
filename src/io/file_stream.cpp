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

// A writer opened with "wb" or held (the recorder, which flushes each block).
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

// A fault the hook asks for fails with EIO (or its equivalent) unless the
// hook sets the system's error code itself.
// A regular file is read at the offsets of its own reads, so that one
// shared with the caller through a duplicated descriptor starts at its
// beginning and leaves the caller's offset alone.
ptrdiff_t ReadFromOs(const FileStream* stream, void* data, size_t bytes) {
#if defined(ZAIFF_TEST_SEAMS)
  if (ReadFaultHook hook = readFaultHook.load()) {
    OsSetLastError(OsErrorFor(OsCause::kIo));
    if (hook(bytes)) return -1;
  }
#endif
  if (stream->length < 0) return OsRead(stream->handle, data, bytes);
  return OsReadAt(stream->handle, data, bytes, stream->consumed);
}

// Reads into the stream's buffer or, for a large request, the caller's.
// A short read that ends at the length the file had when it was opened is
// its end: asking again would cost a call to be told so. A file that has
// grown or shrunk since, or a system that returns short reads before the
// end, is read on until a read returns nothing.
ptrdiff_t FillFromOs(FileStream* stream, void* into, size_t bytes) {
  const ptrdiff_t n = ReadFromOs(stream, into, bytes);
  if (n < 0) return n;
  stream->consumed += n;
  const bool shortRead = static_cast<size_t>(n) < bytes;
  stream->atEnd =
      n == 0 || (shortRead && stream->length >= 0 && stream->consumed == stream->length);
  return n;
}

// Writes all bytes or fails: a short write from the system is retried.
bool WriteAllToOs(intptr_t file, const unsigned char* data, size_t bytes) {
  while (bytes > 0) {
    const ptrdiff_t n = OsWrite(file, data, bytes);
    if (n == 0) OsSetLastError(OsErrorFor(OsCause::kIo));
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(intptr_t file, const unsigned char* data, size_t bytes) {
#if defined(ZAIFF_TEST_SEAMS)
  // The hook is asked once per write; the part it lets through goes
  // straight to the system, so a test sees exactly the faults it asked for.
  if (WriteFaultHook hook = writeFaultHook.load()) {
    OsSetLastError(OsErrorFor(OsCause::kIo));
    const size_t allowed = hook(bytes);
    if (allowed < bytes) {
      const int cause = OsLastError();
      WriteAllToOs(file, data, allowed);
      OsSetLastError(cause);
      return false;
    }
  }
#endif
  return WriteAllToOs(file, data, bytes);
}

// Sets the error indicator and keeps the first cause: what fails after it
// (a flush of a broken stream, its close) is a consequence.
void MarkFailed(FileStream* stream, int error) {
  if (!stream->failed) {
    stream->failed = true;
    stream->error = error;
  }
  OsSetLastError(stream->error);
}

// The stream and its buffer are one allocation, the buffer starting on a
// page boundary: the system's copies between the page cache and a buffer at
// the same offset within a page run at full speed, and a buffer a few bytes
// off a page costs the kernel's copies a third more time.
// nullptr when there is no memory; the file is the caller's to close then.
FileStream* NewStream(intptr_t file, bool writing, size_t capacity) {
  void* block = std::malloc(sizeof(FileStream) + kPageBytes + capacity);
  if (!block) return nullptr;
  auto* stream = new (block) FileStream{};
  const auto after = reinterpret_cast<uintptr_t>(stream + 1);
  stream->buffer = reinterpret_cast<unsigned char*>((after + kPageBytes - 1) & ~(kPageBytes - 1));
  stream->capacity = capacity;
  stream->length = -1;
  stream->writing = writing;
  stream->handle = file;
  return stream;
}

FileStream* StreamOver(intptr_t file, bool writing, size_t capacity) {
  if (file == kNoFile) return nullptr;
  FileStream* stream = NewStream(file, writing, capacity);
  if (!stream) {
    OsClose(file);
    OsSetLastError(OsErrorFor(OsCause::kNoMemory));
  }
  return stream;
}

// Frees the stream; ok says whether its life went well, and if not the
// system's error code is left at the first cause.
int Free(FileStream* stream, bool ok) {
  const int error = stream->error;
  std::free(stream);
  if (ok) return 0;
  OsSetLastError(error);
  return -1;
}

// Gives back the room set aside beyond the end of a file that came out
// shorter than expected (its source shrank meanwhile); the file is as long
// as before either way, so a failure here costs only space.
void GiveBackUnused(const FileStream* stream) {
  if (stream->reserved <= 0) return;
  const int64_t length = OsFileSize(stream->handle);
  if (length < 0 || length >= stream->reserved) return;
  const int cause = OsLastError();
  OsTruncate(stream->handle, length);
  OsSetLastError(cause);
}

void RefuseArgument() {
  OsSetLastError(OsErrorFor(OsCause::kInvalidArgument));
}

// A reader's buffer fits its file, so a short file takes one read and a
// small allocation that the heap hands back for the next one.
FileStream* OpenReader(const AIFFWChar* path) {
  int64_t length = -1;
  const intptr_t file = OsOpenRead(path, &length);
  if (file == kNoFile) return nullptr;
  FileStream* stream = StreamOver(file, false, BufferFor(length, kReadBufferBytes));
  if (stream) stream->length = length;
  return stream;
}

}  // namespace

FileStream* StreamOpenRead(const AIFFWChar* path) {
  if (path) return OpenReader(path);
  RefuseArgument();
  return nullptr;
}

FileStream* StreamOpenWrite(const AIFFWChar* path) {
  if (path) return StreamOver(OsOpenWrite(path), true, kBufferBytes);
  RefuseArgument();
  return nullptr;
}

int StreamClose(FileStream* stream) {
  if (!stream) {
    RefuseArgument();
    return -1;
  }
  bool ok = StreamFlush(stream) == 0;
  if (OsClose(stream->handle) != 0 && ok) {
    MarkFailed(stream, OsLastError());
    ok = false;
  }
  return Free(stream, ok);
}

size_t StreamReadSlow(void* data, size_t bytes, FileStream* stream) {
  if (stream->writing) {
    MarkFailed(stream, OsErrorFor(OsCause::kInvalidArgument));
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
    if (stream->failed) {
      MarkFailed(stream, stream->error);
      break;
    }
    if (stream->atEnd) break;
    const size_t want = bytes - done;
    // A request at least as large as the buffer skips it.
    const bool direct = want >= stream->capacity;
    const ptrdiff_t n = direct ? FillFromOs(stream, out + done, want)
                               : FillFromOs(stream, stream->buffer, stream->capacity);
    if (n < 0) {
      MarkFailed(stream, OsLastError());
      break;
    }
    if (n == 0) break;
    if (direct) {
      done += static_cast<size_t>(n);
    } else {
      stream->pos = 0;
      stream->end = static_cast<size_t>(n);
    }
  }
  return done;
}

size_t StreamWriteSlow(const void* data, size_t bytes, FileStream* stream) {
  if (!stream->writing || stream->failed) {
    MarkFailed(stream, OsErrorFor(OsCause::kInvalidArgument));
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
    if (!WriteAll(stream->handle, in, bytes)) {
      MarkFailed(stream, OsLastError());
      return 0;
    }
    return taken;
  }
  std::memcpy(stream->buffer, in, bytes);
  stream->pos = bytes;
  return taken;
}

int StreamFlush(FileStream* stream) {
  const size_t pending = stream->writing ? stream->pos : 0;
  stream->pos = stream->writing ? 0 : stream->pos;
  if (!stream->failed && (pending == 0 || WriteAll(stream->handle, stream->buffer, pending)))
    return 0;
  MarkFailed(stream, OsLastError());
  return -1;
}

void StreamClearError(FileStream* stream) {
  if (stream->writing) stream->pos = 0;
  stream->failed = false;
  stream->error = 0;
}

int StreamTruncate(FileStream* stream, int64_t length) {
  if (length < 0) {
    RefuseArgument();
    return -1;
  }
  if (StreamFlush(stream) != 0) return -1;
  if (OsTruncate(stream->handle, length) != 0) {
    MarkFailed(stream, OsLastError());
    return -1;
  }
  return 0;
}

int StreamSeek(FileStream* stream, int64_t offset) {
  if (offset < 0) {
    RefuseArgument();
    return -1;
  }
  if (StreamFlush(stream) != 0) return -1;
  if (OsSeek(stream->handle, offset) != 0) {
    MarkFailed(stream, OsLastError());
    return -1;
  }
  stream->pos = 0;
  stream->end = 0;
  stream->consumed = offset;
  stream->atEnd = false;
  return 0;
}

int StreamCopy(FileStream* source, FileStream* destination, StreamConvert convert) {
  if (source->writing || !destination->writing) {
    RefuseArgument();
    return -1;
  }
  for (;;) {
    if (source->failed || destination->failed) {
      OsSetLastError(source->failed ? source->error : destination->error);
      return -1;
    }
    if (source->pos == source->end) {
      if (source->atEnd) return 0;
      // Refills read whole buffers, so after the first they start on page
      // boundaries of the file, as the writer's flushes do.
      const ptrdiff_t n = FillFromOs(source, source->buffer, source->capacity);
      if (n < 0) {
        MarkFailed(source, OsLastError());
        return -1;
      }
      source->pos = 0;
      source->end = static_cast<size_t>(n);
      continue;
    }
    if (destination->pos == destination->capacity) {
      if (StreamFlush(destination) != 0) return -1;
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

FileStream* StreamOpenReplacing(const AIFFWChar* path, const FileStream* source,
                                int64_t expectedBytes, bool* recorded) {
  bool refusedAsRecorded = false;
  if (recorded) *recorded = false;
  if (!path) {
    RefuseArgument();
    return nullptr;
  }
  OsReplacement* replacement = nullptr;
  const intptr_t file =
      OsOpenReplacing(path, &replacement, source ? source->handle : kNoFile, &refusedAsRecorded);
  if (file == kNoFile) {
    if (recorded) *recorded = refusedAsRecorded;
    return nullptr;
  }
  FileStream* stream = NewStream(file, true, BufferFor(expectedBytes, kReplacingBufferBytes));
  if (!stream) {
    if (replacement)
      OsFinishReplacing(replacement, file, false, &refusedAsRecorded);
    else
      OsClose(file);
    OsSetLastError(OsErrorFor(OsCause::kNoMemory));
    return nullptr;
  }
  stream->replacement = replacement;
  if (replacement) stream->reserved = OsReserve(file, expectedBytes);
  return stream;
}

int StreamCommit(FileStream* stream, bool* recorded) {
  bool refusedAsRecorded = false;
  if (recorded) *recorded = false;
  if (!stream) {
    RefuseArgument();
    return -1;
  }
  bool ok = StreamFlush(stream) == 0;
  if (ok) GiveBackUnused(stream);
  const int finished = stream->replacement ? OsFinishReplacing(stream->replacement, stream->handle,
                                                               ok, &refusedAsRecorded)
                                           : OsClose(stream->handle);
  if (recorded) *recorded = refusedAsRecorded;
  if (finished != 0 && ok) {
    MarkFailed(stream, OsLastError());
    ok = false;
  }
  return Free(stream, ok);
}

void StreamDiscard(FileStream* stream) {
  if (!stream) return;
  const int cause = OsLastError();
  bool recorded = false;
  if (stream->replacement)
    OsFinishReplacing(stream->replacement, stream->handle, false, &recorded);
  else
    OsClose(stream->handle);
  std::free(stream);
  OsSetLastError(cause);
}

FileStream* StreamOpenHeld(const AIFFWChar* path, HoldOutcome* outcome) {
  *outcome = HoldOutcome{};
  if (!path) {
    RefuseArgument();
    return nullptr;
  }
  return StreamOver(OsOpenHeld(path, outcome), true, kBufferBytes);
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
