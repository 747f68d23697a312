// SPDX-License-Identifier: MIT
// Buffered binary file streams opened by UTF-16 path.
//
// This is the library's only way to files. It offers what a C runtime stream
// offers (open for reading or for writing, read, write, end-of-file and error
// indicators, absolute repositioning, close) plus the few steps a converter
// needs to replace a destination safely and to copy a whole file through its
// conversion. A stream belongs to one thread at a time and takes no lock, so
// a small read or write costs a bounds check and a memcpy.
//
// Errors are values (io/file_os.h): a call that can fail returns its cause,
// 0 or the system's code. A stream keeps the cause of its first failure, and
// a call that fails, or that meets a stream an earlier failure broke,
// returns that first cause, so a full disk still reads as ENOSPC when the
// close that follows fails too. Reads and writes, which return counts,
// leave it in StreamError.
#ifndef ZAIFF_IO_FILE_STREAM_H
#define ZAIFF_IO_FILE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/file_os.h"
#include "zorvaneaiff.h"

namespace zaiff {

struct FileStream {
  unsigned char* buffer;  // capacity bytes, owned by the stream; a reader's
                          // may be the caller's first bytes until it refills
  size_t capacity;
  size_t pos;        // reading: next unread byte; writing: bytes waiting to be written
  size_t end;        // reading: bytes held in buffer; writing: unused
  int64_t length;    // reading: the file's length when opened, -1 if not a regular file
  int64_t consumed;  // reading: bytes the system has given so far
  bool writing;      // opened by StreamOpenReplacing or StreamOpenLocked
  bool atEnd;        // end-of-file indicator: a read met the end, or a short one the length
  bool failed;       // error indicator, sticky until close
  int error;         // the system's code for the first failure, while failed
  intptr_t handle;   // the operating system's file handle
  struct OsReplacement* replacement;  // set when writing beside the destination
  int64_t reserved;       // bytes the file system set aside for the new file (OsReserve)
  bool borrowed;          // the handle is the caller's: the stream never closes it
  bool wholeAtOpen;       // reading: the caller's one read gave the whole file, up to its end
  FileIdentity identity;  // reading: the file's, when it was told at the open
};

// Opens path for reading into *stream (nullptr on failure): fails when the
// file cannot be opened or the path is not valid UTF-16 (a lone surrogate,
// EILSEQ), and with EINVAL for no path.
int StreamOpenRead(const AIFFWChar* path, FileStream** stream);

// A reader over a file the caller has open and keeps open until the stream
// is closed, into *stream: the stream never closes it, and reads a regular
// file at offsets of its own, leaving the caller's alone. The caller has
// read its first startBytes bytes already, which are at start: the stream
// gives those first, from where they are (they must stay there until the
// stream is closed), and reads on from there. length is the file's length
// when they were read, -1 for anything but a regular file (which is read at
// its position, start being what was read there). metEnd: the one read that
// gave start asked for more and stopped at length, the file's end then.
int StreamOverOpenFile(intptr_t file, int64_t length, const unsigned char* start, size_t startBytes,
                       bool metEnd, FileStream** stream);

// Closes the stream, writing what is buffered. Returns 0, or the first cause
// when a write, the flush or the close failed at any point in the stream's
// life.
int StreamClose(FileStream* stream);

// The slow halves of StreamRead and StreamWrite; call those instead.
size_t StreamReadSlow(void* data, size_t bytes, FileStream* stream);
size_t StreamWriteSlow(const void* data, size_t bytes, FileStream* stream);

// Reads up to count items of size bytes; returns the number of whole items.
// A short count sets the end-of-file or the error indicator.
inline size_t StreamRead(void* data, size_t size, size_t count, FileStream* stream) {
  const size_t bytes = size * count;
  if (size == 0 || bytes == 0) return 0;
  if (!stream->writing && stream->end - stream->pos >= bytes) {
    std::memcpy(data, stream->buffer + stream->pos, bytes);
    stream->pos += bytes;
    return count;
  }
  return StreamReadSlow(data, bytes, stream) / size;
}

// Writes count items of size bytes; returns the number of whole items taken.
inline size_t StreamWrite(const void* data, size_t size, size_t count, FileStream* stream) {
  const size_t bytes = size * count;
  if (size == 0 || bytes == 0) return 0;
  if (stream->writing && !stream->failed && stream->capacity - stream->pos >= bytes) {
    std::memcpy(stream->buffer + stream->pos, data, bytes);
    stream->pos += bytes;
    return count;
  }
  return StreamWriteSlow(data, bytes, stream) / size;
}

inline bool StreamAtEnd(const FileStream* stream) {
  return stream->atEnd;
}
inline bool StreamFailed(const FileStream* stream) {
  return stream->failed;
}
// The cause of the first failure while the error indicator is set, else 0.
inline int StreamError(const FileStream* stream) {
  return stream->failed ? stream->error : 0;
}
// A reader's file length when it was opened, or -1 when it is not a regular
// file (a pipe, a device) or the stream is a writer.
inline int64_t StreamLength(const FileStream* stream) {
  return stream->length;
}

// The identity of the file a stream has open (io/file_os.h: OsIdentify),
// as its open told it where it did.
FileIdentity StreamIdentity(const FileStream* stream);

// True when a reader's file is no longer the one that was opened: the
// length it shows now differs from its length at the open, or the reads
// gave more or fewer bytes than that. A file whose caller read it whole in
// one read that met its end (StreamOverOpenFile's metEnd) is not looked at
// again: what was read is the file as it was at that read. A stream with
// no length (a pipe) never changes.
bool StreamChangedSinceOpen(const FileStream* reader);

// True when a writer from StreamOpenReplacing writes its path's file
// itself (a device, a FIFO, a descriptor), which cannot go back to rewrite
// a header; false for a new file beside it.
bool StreamInPlace(const FileStream* writer);

// Writes what is buffered to the file. Returns 0 or the cause.
int StreamFlush(FileStream* stream);

// Clears the error indicator and forgets bytes not yet written, so a writer
// whose later writes failed can still rewrite what is already in the file
// (a header at offset 0).
void StreamClearError(FileStream* stream);

// Cuts the file to length bytes, after writing what is buffered; the
// position is kept. Returns 0 or the cause.
int StreamTruncate(FileStream* stream, int64_t length);

// Moves to the absolute byte offset; clears the end-of-file indicator.
// Returns 0 or the cause.
int StreamSeek(FileStream* stream, int64_t offset);

// Turns count bytes at in into count bytes at out; the two never overlap.
using StreamConvert = void (*)(unsigned char* out, const unsigned char* in, size_t count);

// Moves the rest of source, to its end, through convert into destination,
// straight from one stream's buffer into the other's: one pass over the
// bytes in memory, whatever the offsets of the two files. Returns 0, or the
// cause with the error indicator of the stream that failed set.
int StreamCopy(FileStream* source, FileStream* destination, StreamConvert convert);

// Opens into *stream a stream that will replace path only when it is
// committed.
// A regular file, or a path where nothing exists yet, is written to a new
// file beside it, so a failure leaves the path untouched; anything else (a
// device, a FIFO, a descriptor of the process named as /dev/stdout or
// /dev/fd/N) is written in place and never renamed or removed.
// The file that source (when given) identifies is refused as an invalid
// argument, whatever the spelling of the path or links to it.
// expectedBytes, when known (else -1), sizes the buffer to the file to come
// and, for a large new file, sets aside its room where that writes faster;
// the commit gives back what the file did not fill.
// Fails (*stream nullptr) when nothing can be created; a file being
// recorded into fails as busy, with *recorded set (when given) to tell that
// refusal from every other, the system's own EBUSY among them.
// placement: when the path is looked at (io/file_os.h); with kLinkFirst a
// device, a FIFO or a directory at the path answers only at the commit.
// watch: told before the file gets a temporary name (filefacts/temp_name.h).
int StreamOpenReplacing(const AIFFWChar* path, FileStream** stream,
                        const FileIdentity* source = nullptr, int64_t expectedBytes = -1,
                        bool* recorded = nullptr, OsPlacement placement = OsPlacement::kLookFirst,
                        NamedTemporaryWatch watch = nullptr);

// Closes a stream from StreamOpenReplacing and moves its file into place,
// with the owner and mode of the file it replaces.
// Returns 0, or the cause after any failure of the stream's life, the close
// or the rename; the path then holds what it held before, and *recorded (when
// given) says whether a recording that started on it meanwhile refused it.
int StreamCommit(FileStream* stream, bool* recorded = nullptr);

// Closes a stream from StreamOpenReplacing and forgets what it wrote.
void StreamDiscard(FileStream* stream);

// A writer over a new file with no name in directory (io/file_os.h:
// OsOpenScratch), for bytes that must be whole before they go where they
// are going; StreamClose drops it.
int StreamOpenScratch(const AIFFWChar* directory, FileStream** stream);

// Writes out what writer buffers and opens into *reader a reader of its
// file from the start, to the length it has now. The writer keeps the file
// and must outlive the reader.
int StreamReadBack(FileStream* writer, FileStream** reader);

struct LockOutcome;

// Opens path for writing in place and locks it against every other writer
// that asks (see io/file_lock.h): created when missing, never
// truncated, positioned at 0, into *stream. Fails when it cannot be opened
// or is locked by someone else (outcome says which, and whether the file was
// made).
int StreamOpenLocked(const AIFFWChar* path, LockOutcome* outcome, FileStream** stream);

// Closes only the stream's file, leaving its memory as it is: a forked
// child's copy of a stream its parent goes on writing, whose buffer is the
// parent's to write.
void StreamCloseFileOnly(FileStream* stream);

// Closes a stream from StreamOpenLocked that created path, forgetting what it
// buffered, and removes the file it made (OsCloseRemoving: not one another
// writer put under the name meanwhile).
void StreamCloseRemoving(FileStream* stream, const AIFFWChar* path);

#if defined(ZAIFF_TEST_SEAMS)
// Fault injection for tests only; the shipped library has no such seam.
// Every write to the operating system asks the write hook how many of its
// bytes may go through (fewer makes it fail, with *cause, which the hook may
// change from EIO); every read asks the read hook whether it fails (with
// EIO; ERROR_IO_DEVICE on Windows). nullptr restores plain I/O.
using WriteFaultHook = size_t (*)(size_t bytesAsked, int* cause);
using ReadFaultHook = bool (*)(size_t bytesAsked);
void StreamSetFaultHooks(ReadFaultHook readHook, WriteFaultHook writeHook);
#endif

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_STREAM_H
