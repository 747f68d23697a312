// SPDX-License-Identifier: MIT
// WAV to AIFF conversion.
//
// The source is taken to be a canonical 44-byte WAV header and then 8-bit
// unsigned mono samples. Only the rate (offset 24) and the data size (offset
// 40) are read from the header; every byte after it is copied, converted,
// until the source ends. The destination is written beside its path and
// moved into place only when every byte is written, so a failed conversion
// leaves whatever was at the path.
//
// How the copy is fast: the samples sit 10 bytes further into the
// destination than into the source. The system's copies between the page
// cache and a buffer are quick only when both sides share their offset
// within a cache line, so the shift is not left to them: the source is read
// and the destination written in whole buffers at matching offsets, and the
// conversion moves each byte from the reader's buffer into the writer's,
// flipping it on the way, in one vectorised pass. That pass costs a tenth
// of the time on top of the system's two copies; on ext4 the destination's
// room is set aside before it is written (OsReserve), which saves more.
//
// A source that grows or shrinks while it is converted (a recording or a
// download still under way, a file cut meanwhile) fails the conversion with
// ESTALE: the copy would hold a part of the file that never existed whole.
// Only a regular file has a length to compare; a pipe is taken as it comes;
// a file read whole in one read was one file at that read.
//
// Each step returns its cause as a value (io/file_os.h); the export sets
// errno (the last error on Windows) once, on the way out, to the cause of
// the step that failed. The source's close comes last and cannot change it.
#include <cstddef>
#include <cstdint>

#include "convert/wave2aiff.h"

#include "aiff/aiff_format.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "zorvaneaiff.h"

namespace zaiff {
namespace {

// FlipSamplesAligned, built twice on x86-64 ELF systems, the wider
// vectors chosen at load time where the processor has them; elsewhere the
// compiler's baseline vectors do. The few bytes before out's first 32-byte
// boundary go first, so that every vector store is aligned: the loads are
// then the ones the 10-byte shift leaves unaligned, which costs less.
//
// Not under ThreadSanitizer: the clones' resolver runs while the program is
// being relocated, before the sanitizer's runtime is up, and its
// instrumentation would crash there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAIFF_NO_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZAIFF_NO_CLONES 1
#endif
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(ZAIFF_NO_CLONES)
__attribute__((target_clones("avx2", "default")))
#endif
void FlipSamplesAligned(unsigned char* __restrict out, const unsigned char* __restrict in, size_t count) {
  constexpr uintptr_t kVectorBytes = 32;
  const auto head = static_cast<size_t>(-reinterpret_cast<uintptr_t>(out) & (kVectorBytes - 1));
  if (count <= head) {  // no boundary within reach: no aligned part at all
    FlipSignBitsInto(out, in, count);
    return;
  }
  FlipSignBitsInto(out, in, head);
  auto* aligned = static_cast<unsigned char*>(__builtin_assume_aligned(out + head, kVectorBytes));
  FlipSignBitsInto(aligned, in + head, count - head);
}

// The destination's length when the source's is known: the header, then
// every byte after the source's header. -1 when it cannot be told.
int64_t ExpectedBytes(const FileStream* source) {
  const int64_t length = StreamLength(source);
  if (length < 0) return -1;
  const auto header = static_cast<int64_t>(kWaveHeaderBytes);
  return static_cast<int64_t>(kAIFFHeaderBytes) + (length > header ? length - header : 0);
}

// What a conversion came to: the result code, and the system's cause for
// any result but AIFF_OK.
struct Outcome {
  int32_t result;
  int cause;
};

constexpr Outcome kConverted{AIFF_OK, 0};

// Copies the samples from source to destination until the source ends.
Outcome CopySamples(FileStream* source, FileStream* destination) {
  const int cause = StreamCopy(source, destination, FlipSamplesAligned);
  if (cause == 0) return kConverted;
  return {StreamFailed(source) ? AIFF_ERR_SOURCE : AIFF_ERR_DEST, cause};
}

// The destination could not be opened or replaced: busy when a recording
// refused it.
Outcome DestinationFailed(int cause, bool recorded) {
  return {recorded ? AIFF_ERR_BUSY : AIFF_ERR_DEST, cause};
}

// True when the source is no longer the file that was opened: the length
// its descriptor shows now differs from the length at the open, or the
// reads gave more or fewer bytes than that. A file its caller read whole in
// one read that met its end is not looked at again: the copy is the file as
// it was at that read, and a change since cannot have mixed into it.
bool SourceChanged(const FileStream* source) {
  const int64_t opened = StreamLength(source);
  if (opened < 0) return false;
  if (source->consumed != opened) return true;
  return !source->wholeAtOpen && OsFileSize(source->handle) != opened;
}

// Writes out what the copy left buffered and then looks at the source once
// more, so a change made while the destination was written counts too; only
// the commit's rename comes after the look.
Outcome FinishCopy(FileStream* source, FileStream* destination) {
  if (const int cause = StreamFlush(destination)) return {AIFF_ERR_DEST, cause};
  if (SourceChanged(source)) return {AIFF_ERR_SOURCE, OsErrorFor(OsCause::kChanged)};
  return kConverted;
}

Outcome Convert(FileStream* source, const AIFFWChar* destinationPath) {
  unsigned char header[kWaveHeaderBytes];
  if (StreamRead(header, 1, sizeof header, source) != sizeof header) {
    const int cause = StreamError(source);
    return {AIFF_ERR_SOURCE, cause != 0 ? cause : OsErrorFor(OsCause::kNoData)};
  }
  // A file being recorded is refused when it is opened, and again at the
  // end, in case a recording started on it meanwhile; the source itself is
  // refused as an invalid argument.
  bool recorded = false;
  FileStream* destination = nullptr;
  // Linked first: a new destination, as most are, is not looked up before
  // it is written.
  if (const int cause =
          StreamOpenReplacing(destinationPath, &destination, source, ExpectedBytes(source),
                              &recorded, OsPlacement::kLinkFirst))
    return DestinationFailed(cause, recorded);

  const uint32_t dataSize = LoadLE32(header + kWaveDataSizeOffset);
  unsigned char aiffHeader[kAIFFHeaderBytes];
  AIFFWriteHeader(aiffHeader, dataSize, dataSize, 8, LoadLE32(header + kWaveRateOffset));
  StreamWrite(aiffHeader, 1, sizeof aiffHeader, destination);
  Outcome copied = StreamFailed(destination) ? Outcome{AIFF_ERR_DEST, StreamError(destination)}
                                             : CopySamples(source, destination);
  if (copied.result == AIFF_OK) copied = FinishCopy(source, destination);
  if (copied.result != AIFF_OK) {
    StreamDiscard(destination);
    return copied;
  }
  const int cause = StreamCommit(destination, &recorded);
  return cause == 0 ? kConverted : DestinationFailed(cause, recorded);
}

// Converts the opened source; the source is closed last.
Outcome ConvertStream(FileStream* source, const AIFFWChar* destinationPath) {
  const Outcome outcome = destinationPath
                              ? Convert(source, destinationPath)
                              : Outcome{AIFF_ERR_DEST, OsErrorFor(OsCause::kInvalidArgument)};
  StreamClose(source);
  return outcome;
}

Outcome ConvertFile(const AIFFWChar* sourcePath, const AIFFWChar* destinationPath) {
  FileStream* source = nullptr;
  if (const int cause = StreamOpenRead(sourcePath, &source)) return {AIFF_ERR_SOURCE, cause};
  return ConvertStream(source, destinationPath);
}

}  // namespace

int32_t ConvertOpenSource(const OpenSource& source, const AIFFWChar* destinationPath, int* cause) {
  FileStream* stream = nullptr;
  Outcome outcome{AIFF_ERR_SOURCE, 0};
  outcome.cause = StreamOverOpenFile(source.handle, source.length, source.start, source.startBytes,
                                     source.metEnd, &stream);
  if (outcome.cause == 0) outcome = ConvertStream(stream, destinationPath);
  *cause = outcome.result == AIFF_OK ? 0 : outcome.cause;
  return outcome.result;
}

}  // namespace zaiff

extern "C" ZAIFF_API int32_t Wave2Aiff(const AIFFWChar* sourcePath,
                                       const AIFFWChar* destinationPath) {
  using namespace zaiff;
  const Outcome outcome = ConvertFile(sourcePath, destinationPath);
  if (outcome.result != AIFF_OK) OsSetLastError(outcome.cause);
  return outcome.result;
}
