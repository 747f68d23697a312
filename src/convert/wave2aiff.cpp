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
// Samples a caller makes (ConvertProducedSamples) take the same road to
// the destination: opened as the copy's is, the header written last once
// the samples are counted, the source measured again before the commit.
//
// Each step returns its cause as a value (io/file_os.h); the export sets
// errno (the last error on Windows) once, on the way out, to the cause of
// the step that failed. The source's close comes last and cannot change it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "convert/wave2aiff.h"

#include "aiff/aiff_format.h"
#include "convert/sample_flip.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "zorvaneaiff.h"

namespace zaiff {

struct SampleSink {
  FileStream* out;   // the destination, or the scratch file standing in for it
  uint64_t samples;  // put so far
  bool tooLong;      // more than a header counts were put
};

namespace {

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
  const int cause = StreamCopy(source, destination, ChosenSampleFlip());
  if (cause == 0) return kConverted;
  return {StreamFailed(source) ? AIFF_ERR_SOURCE : AIFF_ERR_DEST, cause};
}

// ---- The destination's road, which every conversion takes ----------------------------

// The destination could not be opened or replaced: busy when a recording
// refused it.
Outcome DestinationFailed(int cause, bool recorded) {
  return {recorded ? AIFF_ERR_BUSY : AIFF_ERR_DEST, cause};
}

Outcome DestinationFailed(const FileStream* destination) {
  return {AIFF_ERR_DEST, StreamError(destination)};
}

// Linked first: a new destination, as most are, is not looked up before it
// is written. A file being recorded is refused when it is opened, and again
// at the commit, in case a recording started on it meanwhile; the source's
// own file is refused as an invalid argument.
Outcome OpenDestination(const AIFFWChar* path, const FileIdentity& source, int64_t expectedBytes,
                        uint32_t flags, NamedTemporaryWatch watch, FileStream** destination) {
  *destination = nullptr;
  if (!path) return {AIFF_ERR_DEST, OsErrorFor(OsCause::kInvalidArgument)};
  const OsPlacement placement =
      flags & kConvertNoClobber ? OsPlacement::kNoClobber : OsPlacement::kLinkFirst;
  bool recorded = false;
  if (const int cause = StreamOpenReplacing(path, destination, &source, expectedBytes, &recorded,
                                            placement, watch))
    return DestinationFailed(cause, recorded);
  return kConverted;
}

// Ends a destination that written says was written whole, or not: writes
// out what is buffered and then looks at the source once more
// (sourceChanged), so that a change made while the destination was written
// counts too; only the commit's rename or link comes after that look. Any
// failure forgets the destination.
template <typename SourceChanged>
Outcome CloseDestination(FileStream* destination, Outcome written,
                         const SourceChanged& sourceChanged) {
  if (written.result == AIFF_OK) {
    if (const int cause = StreamFlush(destination)) {
      written = {AIFF_ERR_DEST, cause};
    } else if (sourceChanged()) {
      written = {AIFF_ERR_SOURCE, OsErrorFor(OsCause::kChanged)};
    }
  }
  if (written.result != AIFF_OK) {
    StreamDiscard(destination);
    return written;
  }
  bool recorded = false;
  const int cause = StreamCommit(destination, &recorded);
  return cause == 0 ? kConverted : DestinationFailed(cause, recorded);
}

// ---- A canonical WAV's bytes -------------------------------------------------------

Outcome Convert(FileStream* source, const FileIdentity& identity, const AIFFWChar* destinationPath,
                uint32_t flags, NamedTemporaryWatch watch) {
  unsigned char header[kWaveHeaderBytes];
  if (StreamRead(header, 1, sizeof header, source) != sizeof header) {
    const int cause = StreamError(source);
    return {AIFF_ERR_SOURCE, cause != 0 ? cause : OsErrorFor(OsCause::kNoData)};
  }
  FileStream* destination = nullptr;
  const Outcome opened =
      OpenDestination(destinationPath, identity, ExpectedBytes(source), flags, watch, &destination);
  if (opened.result != AIFF_OK) return opened;

  const uint32_t dataSize = LoadLE32(header + kWaveDataSizeOffset);
  unsigned char aiffHeader[kAIFFHeaderBytes];
  AIFFWriteHeader(aiffHeader, dataSize, dataSize, 8, LoadLE32(header + kWaveRateOffset));
  StreamWrite(aiffHeader, 1, sizeof aiffHeader, destination);
  const Outcome copied =
      StreamFailed(destination) ? DestinationFailed(destination) : CopySamples(source, destination);
  return CloseDestination(destination, copied, [&] { return StreamChangedSinceOpen(source); });
}

// Converts the opened source; the source is closed last.
Outcome ConvertStream(FileStream* source, const FileIdentity& identity,
                      const AIFFWChar* destinationPath, uint32_t flags, NamedTemporaryWatch watch) {
  const Outcome outcome = destinationPath
                              ? Convert(source, identity, destinationPath, flags, watch)
                              : Outcome{AIFF_ERR_DEST, OsErrorFor(OsCause::kInvalidArgument)};
  StreamClose(source);
  return outcome;
}

Outcome ConvertFile(const AIFFWChar* sourcePath, const AIFFWChar* destinationPath) {
  FileStream* source = nullptr;
  if (const int cause = StreamOpenRead(sourcePath, &source)) return {AIFF_ERR_SOURCE, cause};
  return ConvertStream(source, StreamIdentity(source), destinationPath, 0, nullptr);
}

// ---- Samples a caller makes --------------------------------------------------------

// Unsigned samples flipped to signed on their way into the destination, a
// block at a time: a producer's blocks are small, and this path is not the
// byte-exact copy's.
constexpr size_t kFlipBlockBytes = 4096;

// True when the source's file has another length than it had when opened.
bool ProducedSourceChanged(const ProducedSource& source) {
  return source.length >= 0 && source.handle != kNoFile &&
         OsFileSize(source.handle) != source.length;
}

// The header is written last, once the samples are counted; a placeholder
// holds its place meanwhile.
Outcome WriteProduced(FileStream* out, uint32_t rate, const SampleProducer& producer) {
  unsigned char header[kAIFFHeaderBytes] = {};
  StreamWrite(header, 1, sizeof header, out);
  SampleSink sink{out, 0, false};
  const int produced = StreamFailed(out) ? 0 : producer.produce(producer.context, &sink);
  if (StreamFailed(out)) return DestinationFailed(out);
  if (sink.tooLong) return {AIFF_ERR_SOURCE, OsErrorFor(OsCause::kTooLarge)};
  if (produced != 0) return {AIFF_ERR_SOURCE, produced};
  const auto samples = static_cast<uint32_t>(sink.samples);
  AIFFWriteHeader(header, samples, samples, 8, rate);
  if (const int cause = StreamSeek(out, 0)) return {AIFF_ERR_DEST, cause};
  StreamWrite(header, 1, sizeof header, out);
  if (const int cause = StreamFlush(out)) return {AIFF_ERR_DEST, cause};
  return kConverted;
}

void CopyBytes(unsigned char* out, const unsigned char* in, size_t count) {
  std::memcpy(out, in, count);
}

// A destination written in place cannot go back to its header: the result
// is made whole in a scratch file first, then copied to it.
Outcome WriteProducedInPlace(FileStream* destination, const ProducedSource& source,
                             const SampleProducer& producer) {
  FileStream* scratch = nullptr;
  const int opened = source.scratchDirectory ? StreamOpenScratch(source.scratchDirectory, &scratch)
                                             : OsErrorFor(OsCause::kInvalidArgument);
  if (opened != 0) return {AIFF_ERR_DEST, opened};
  Outcome outcome = WriteProduced(scratch, source.rate, producer);
  FileStream* reader = nullptr;
  if (outcome.result == AIFF_OK) {
    if (const int cause = StreamReadBack(scratch, &reader)) outcome = {AIFF_ERR_DEST, cause};
  }
  if (reader) {
    if (const int cause = StreamCopy(reader, destination, CopyBytes))
      outcome = {AIFF_ERR_DEST, cause};
    StreamClose(reader);
  }
  StreamClose(scratch);
  return outcome;
}

Outcome ConvertProduced(const ProducedSource& source, const SampleProducer& producer,
                        const AIFFWChar* destinationPath, uint32_t flags,
                        NamedTemporaryWatch watch) {
  if (!producer.produce) return {AIFF_ERR_SOURCE, OsErrorFor(OsCause::kInvalidArgument)};
  const int64_t expected = source.expectedSamples < 0
                               ? -1
                               : static_cast<int64_t>(kAIFFHeaderBytes) + source.expectedSamples;
  FileStream* destination = nullptr;
  const Outcome opened =
      OpenDestination(destinationPath, source.identity, expected, flags, watch, &destination);
  if (opened.result != AIFF_OK) return opened;
  Outcome written = StreamInPlace(destination) ? WriteProducedInPlace(destination, source, producer)
                                               : WriteProduced(destination, source.rate, producer);
  // A producer that failed on a source that changed meanwhile failed of
  // the change: a decoder meets a cut file as damage.
  if (written.result == AIFF_ERR_SOURCE && ProducedSourceChanged(source)) {
    written.cause = OsErrorFor(OsCause::kChanged);
  }
  return CloseDestination(destination, written, [&] { return ProducedSourceChanged(source); });
}

}  // namespace

int PutSamples(SampleSink* sink, const unsigned char* samples, size_t count) {
  if (count > kAIFFMaxSampleBytes - sink->samples) {
    sink->tooLong = true;
    return OsErrorFor(OsCause::kTooLarge);
  }
  unsigned char block[kFlipBlockBytes];
  for (size_t done = 0; done < count;) {
    const size_t n = count - done < sizeof block ? count - done : sizeof block;
    FlipSignBitsInto(block, samples + done, n);
    if (StreamWrite(block, 1, n, sink->out) != n) return StreamError(sink->out);
    done += n;
  }
  sink->samples += count;
  return 0;
}

int32_t ConvertOpenSource(const OpenSource& source, const AIFFWChar* destinationPath, int* cause,
                          uint32_t flags, NamedTemporaryWatch watch) {
  FileStream* stream = nullptr;
  Outcome outcome{AIFF_ERR_SOURCE, 0};
  outcome.cause = StreamOverOpenFile(source.handle, source.length, source.start, source.startBytes,
                                     source.metEnd, &stream);
  if (outcome.cause == 0) {
    const FileIdentity identity = source.identity.known ? source.identity : StreamIdentity(stream);
    outcome = ConvertStream(stream, identity, destinationPath, flags, watch);
  }
  *cause = outcome.result == AIFF_OK ? 0 : outcome.cause;
  return outcome.result;
}

int32_t ConvertProducedSamples(const ProducedSource& source, const SampleProducer& producer,
                               const AIFFWChar* destinationPath, int* cause, uint32_t flags,
                               NamedTemporaryWatch watch) {
  const Outcome outcome = ConvertProduced(source, producer, destinationPath, flags, watch);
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
