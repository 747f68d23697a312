// SPDX-License-Identifier: MIT
// Reads the header of a WAV or AIFF file from the bytes of the file's start.
//
// The reader never touches a file: it is given a buffer (the first bytes of
// the file, as many as the caller chose to read) and the file's full length,
// and it walks the chunks that lie inside that buffer, up to the end of the
// RIFF or FORM container or of the file, whichever comes first, and no
// further than the first chunk that runs past that end. Every offset and size
// it takes from the bytes is checked against both the buffer and the file
// length before use, and the lists it fills are capped, so any byte string
// is safe input.
#ifndef ZAIFF_TOOLS_HEADER_READER_H
#define ZAIFF_TOOLS_HEADER_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aiff/aiff_format.h"

namespace zaiff {

enum class FileKind { kUnknown, kWave, kAiff };

struct ChunkInfo {
  std::string id;   // four characters, non-printable bytes shown as '?'
  uint64_t offset;  // of the chunk's 8-byte head
  uint32_t size;    // as declared, without the head and the pad byte
};

enum class Problem {
  kTooShort,               // fewer than 12 bytes: no container head
  kUnknownContainer,       // neither RIFF/WAVE nor FORM/AIFF
  kContainerSizeMismatch,  // the container's size disagrees with the file length
  kChunkBeyondEnd,         // a chunk runs past the end of the container or the file
  kChunksNotRead,          // the chunk list goes on past the bytes given
  kTooManyChunks,          // the walk stopped at the chunk cap
  kNoFormat,               // no fmt / COMM chunk seen
  kFormatTooShort,         // fmt under 16 bytes, COMM under 18
  kNoData,                 // no data / SSND chunk seen
  kDataSizeMismatch,       // the AIFF sample count disagrees with the SSND chunk
  kBlockAlignMismatch,     // a PCM or float WAV's block align is not its channels' sample bytes
};

struct ProblemInfo {
  Problem problem;
  std::string text;  // one line, no trailing newline
};

struct HeaderInfo {
  FileKind kind = FileKind::kUnknown;
  uint64_t fileLength = 0;
  std::string containerId;  // "RIFF", "FORM", ... (empty when too short)
  uint32_t containerSize = 0;
  std::string formType;  // "WAVE", "AIFF", ...
  std::vector<ChunkInfo> chunks;

  // The format: from fmt (WAV) or COMM (AIFF).
  bool hasFormat = false;
  uint16_t formatTag = 0;  // WAV only; for WAVE_FORMAT_EXTENSIBLE the sub-format's tag
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  uint32_t sampleRate = 0;  // AIFF: the 80-bit rate rounded to whole Hz, 0 when out of range
  uint32_t byteRate = 0;    // WAV only
  uint16_t blockAlign = 0;  // WAV only
  uint32_t frames = 0;      // AIFF: declared in COMM; WAV: data size / block align

  // The sample data: the data chunk (WAV) or the SSND chunk's samples (AIFF).
  bool hasData = false;
  uint64_t dataOffset = 0;  // first sample byte
  uint32_t dataSize = 0;    // declared sample bytes (SSND: chunk size less 8)
  uint32_t ssndOffset = 0;  // AIFF only
  uint32_t ssndBlockSize = 0;

  // What a converter that assumes the canonical 44-byte WAV header takes:
  // the 32-bit little-endian words at bytes 24 and 40. Set when the whole
  // canonical header was given.
  bool hasCanonicalFields = false;
  uint32_t canonicalRate = 0;
  uint32_t canonicalDataSize = 0;

  // An AIFF file that starts with the recorder's placeholder header exactly.
  bool unfinishedRecording = false;

  // The reader looked for bytes past those it was given but within the
  // file: given more of the file, it could find more.
  bool wantsMoreBytes = false;

  std::vector<ProblemInfo> problems;
};

// Parses the first `count` bytes of a file of `fileLength` bytes. bytes may be
// null when count is 0. A count larger than fileLength is treated as
// fileLength.
HeaderInfo ReadHeader(const unsigned char* bytes, size_t count, uint64_t fileLength);

bool HasProblem(const HeaderInfo& info, Problem problem);

// Where the container ends by its size field: that size and its head.
uint64_t ContainerEnd(const HeaderInfo& info);

// A container size of 0xFFFFFFFF: a streaming writer's "not known", which
// counts no bytes.
bool OpenSized(const HeaderInfo& info);

// "PCM", "IEEE float", "A-law", "mu-law", or "format tag N".
std::string WaveFormatName(uint16_t tag);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_HEADER_READER_H
