// SPDX-License-Identifier: MIT
// Decoding any sound file and turning it into the library's input: 8-bit
// mono PCM samples, handed block by block to the tool's output, which takes
// them straight into the destination. The decoder (libsndfile) and the
// resampler (libsoxr) stay behind this header alone, so that nothing else in
// the tool sees their types, and a conversion that needs neither never calls
// into them.
#ifndef ZAIFF_TOOLS_TRANSCODE_TRANSCODE_H
#define ZAIFF_TOOLS_TRANSCODE_TRANSCODE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "reduce.h"

namespace zaiff {

// What a sound file holds, as its decoder sees it.
struct SoundFacts {
  std::string container;  // "WAV", "FLAC", "Ogg", ...
  std::string encoding;   // "PCM", "IEEE float", "Vorbis", "mu-law", ...
  unsigned bits = 0;      // of a sample where the encoding has a fixed size, else 0
  uint32_t rate = 0;
  unsigned channels = 0;
  uint64_t frames = 0;  // 0 also when the file does not tell

  // 8-bit PCM, signed or unsigned: copied into the result sample for sample.
  bool EightBitPcm() const { return encoding == "PCM" && bits == 8; }
};

// Where the decoder is to see the file differently from its bytes: a WAV
// written to a stream may say 0 in its container's and its data's size
// fields, for which the decoder would find no samples at all; those fields
// are then read as 0xFFFFFFFF, the other size a stream gives, which the
// decoder takes to mean the file's end.
//
// A format with no header that libsndfile knows only by a file's name (raw
// GSM 6.10, ".gsm") is read as that format when extension, the source's
// name's in lower case, names it and nothing else reads the bytes; a
// stream has no name, and so no extension.
struct DecodeView {
  uint64_t openSizesAt[2] = {0, 0};  // offsets of those 32-bit fields; 0: none
  std::string extension;
};

// Reads the facts of the sound in fd, a regular file read from its start
// (fd is read with pread and stays open). False with *why set when it holds
// no sound the decoders can read; facts->container is then set when one of
// them recognised the file's kind ("sound" where it did not name it), and
// *why holds what each that did said.
enum class Probe {
  kSound,
  kNoSound,
  kNoDecoder,  // a decoder's libraries could not be loaded: the tool's failure, not the file's
};
Probe ProbeSound(int fd, const DecodeView& view, SoundFacts* facts, std::string* why);

// In the tool: loads the decoding module where it is not loaded yet. False
// with *why naming the module and the loader's reason; a failure is not
// kept, so that one that passes (too many open files) passes for the next
// source.
bool LoadDecoders(std::string* why);

// TranscodeRequest::flags. kTranscodeOneThread: decode on the calling
// thread whatever the source's length, for a caller that runs conversions
// side by side already (a batch), where a second thread each would only
// contend for the same cores.
constexpr unsigned kTranscodeOneThread = 1u << 0;

struct TranscodeRequest {
  uint32_t rate = 0;  // the result's
  Dither dither = Dither::kTpdf;
  float gain = 1.0f;        // applied before the reduction to 8 bits
  uint64_t mostFrames = 0;  // the result's limit; a source longer than that fails
  unsigned flags = 0;       // kTranscodeOneThread
};

struct TranscodeReport {
  SoundFacts source;
  uint64_t frames = 0;   // written
  uint64_t clipped = 0;  // samples outside the 8-bit range, set to its end
  float peak = 0;        // of the samples the reduction took, before the gain
  float gain = 1.0f;     // applied
  bool mixed = false, resampled = false, quantised = false;
  bool shaped = false;  // the noise shaper ran (kShaped at a rate it has one for)
  // The source's frames that were decoded, against source.frames (what the
  // file declares, 0 when it does not), and why decoding ended before the
  // file's end where it did: what decoded is kept.
  uint64_t decoded = 0;
  std::string stopped;
};

// What a conversion would see of a sound: the samples after the mix and
// the resampler to the result's rate.
struct SoundLevels {
  SoundFacts source;
  Levels levels;
  uint64_t clipped = 0;  // by the default reduction to 8 bits, with no gain
};

// Decodes the sound in fd as TranscodeToSink would, up to the reduction to
// 8 bits at rate, and measures it. False with *why set.
bool MeasureLevels(int fd, const DecodeView& view, uint32_t rate, SoundLevels* levels,
                   std::string* why);

// Decodes the sound in fd to its end without converting it, for info:
// report->source, decoded and stopped as a conversion sets them. False
// with *why set where a conversion would fail.
bool MeasureSound(int fd, const DecodeView& view, TranscodeReport* report, std::string* why);

// Where the 8-bit samples go: the tool's, given each block in order.
// put returns 0, or the cause that ends the transcode.
struct SampleOutput {
  int (*put)(void* context, const unsigned char* samples, size_t count);
  void* context;
};

// What TranscodeToSink came to: done, the decoder or resampler failed
// (*why says why), or the output refused a block (its cause).
struct TranscodeOutcome {
  bool done = false;
  int outputCause = 0;  // when the output refused; *why is then left alone
};

// Decodes the sound in fd and hands it to output as 8-bit unsigned mono
// PCM (midpoint 0x80) at request.rate: the channels mixed to their mean,
// resampled, and reduced to 8 bits with triangular dither. 8-bit PCM at
// the requested rate is copied sample for sample. Works in blocks, so
// memory does not grow with the length. A long source is decoded on a
// second thread a few blocks ahead (unless request.flags has
// kTranscodeOneThread), with the same result byte for byte; that thread
// has ended when this returns.
TranscodeOutcome TranscodeToSink(int fd, const DecodeView& view, const TranscodeRequest& request,
                                 const SampleOutput& output, TranscodeReport* report,
                                 std::string* why);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_TRANSCODE_H
