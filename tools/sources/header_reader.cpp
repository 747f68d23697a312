// SPDX-License-Identifier: MIT
#include "header_reader.h"

#include <cstring>

namespace zaiff {

namespace {

// Past this many chunks a file is not worth listing further; it also keeps a
// hostile file from growing the list without bound.
constexpr size_t kMaxChunks = 64;
constexpr uint64_t kContainerHeadBytes = 12;
constexpr uint64_t kChunkHeadBytes = 8;

// A view of the bytes given, with reads that fail instead of running past
// them. A read that fails only because fewer bytes were given than the file
// holds is remembered: with more of the file the result could differ.
struct Bytes {
  const unsigned char* data;
  uint64_t count;
  uint64_t fileLength;
  mutable bool shortOfFile = false;

  bool Has(uint64_t offset, uint64_t bytes) const {
    if (offset <= count && bytes <= count - offset) return true;
    if (offset <= fileLength && bytes <= fileLength - offset) shortOfFile = true;
    return false;
  }
  uint32_t LE32(uint64_t at) const { return LoadLE32(data + at); }
  uint16_t LE16(uint64_t at) const { return LoadLE16(data + at); }
  uint32_t BE32(uint64_t at) const { return LoadBE32(data + at); }
  uint16_t BE16(uint64_t at) const { return LoadBE16(data + at); }
  std::string Id(uint64_t at) const {
    std::string id(4, '?');
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = data[at + static_cast<uint64_t>(i)];
      if (c >= 0x20 && c < 0x7F) id[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    return id;
  }
};

void Report(HeaderInfo& info, Problem problem, std::string text) {
  info.problems.push_back(ProblemInfo{problem, std::move(text)});
}

std::string Num(uint64_t v) {
  return std::to_string(v);
}

// The 80-bit extended rate of a COMM chunk as whole Hz; 0 when it is
// negative, below 1 Hz or not below 2^32 Hz.
uint32_t ExtendedToHz(const Bytes& b, uint64_t at) {
  const unsigned signAndExponent = b.BE16(at);
  if (signAndExponent & 0x8000) return 0;
  const int exponent = static_cast<int>(signAndExponent) - 16383;
  if (exponent < 0 || exponent > 31) return 0;
  uint64_t mantissa = 0;
  for (uint64_t i = 0; i < 8; ++i) mantissa = mantissa << 8 | b.data[at + 2 + i];
  const int shift = 63 - exponent;  // 32..63
  const uint64_t whole = mantissa >> shift;
  const uint64_t roundBit = (mantissa >> (shift - 1)) & 1;
  const uint64_t hz = whole + roundBit;
  return hz > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(hz);
}

void ReadWaveFormat(const Bytes& b, uint64_t body, uint32_t size, HeaderInfo& info) {
  if (size < 16) {
    Report(info, Problem::kFormatTooShort,
           "fmt chunk is " + Num(size) + " bytes, shorter than the 16 a format needs");
    return;
  }
  if (!b.Has(body, 16)) return;
  info.hasFormat = true;
  info.formatTag = b.LE16(body);
  info.channels = b.LE16(body + 2);
  info.sampleRate = b.LE32(body + 4);
  info.byteRate = b.LE32(body + 8);
  info.blockAlign = b.LE16(body + 12);
  info.bitsPerSample = b.LE16(body + 14);
  // WAVE_FORMAT_EXTENSIBLE keeps the real tag in the first two bytes of its sub-format GUID.
  if (info.formatTag == 0xFFFE && size >= 40 && b.Has(body + 24, 2)) {
    info.formatTag = b.LE16(body + 24);
  }
}

void ReadAiffFormat(const Bytes& b, uint64_t body, uint32_t size, HeaderInfo& info) {
  if (size < 18) {
    Report(info, Problem::kFormatTooShort,
           "COMM chunk is " + Num(size) + " bytes, shorter than the 18 a format needs");
    return;
  }
  if (!b.Has(body, 18)) return;
  info.hasFormat = true;
  info.channels = b.BE16(body);
  info.frames = b.BE32(body + 2);
  info.bitsPerSample = b.BE16(body + 6);
  info.sampleRate = ExtendedToHz(b, body + 8);
}

void ReadSoundData(const Bytes& b, uint64_t body, uint32_t size, HeaderInfo& info) {
  info.hasData = true;
  info.dataOffset = body + 8;
  info.dataSize = 0;
  if (size < 8 || !b.Has(body, 8)) return;
  info.ssndOffset = b.BE32(body);
  info.ssndBlockSize = b.BE32(body + 4);
  const uint32_t afterHead = size - 8;
  if (info.ssndOffset <= afterHead) {
    info.dataOffset += info.ssndOffset;
    info.dataSize = afterHead - info.ssndOffset;
  }
}

// The walk ends where the container does, or the file if it is shorter: a
// recording that was never stopped has sample bytes after its container, and
// those are no chunks. A chunk that runs past that end is the last one read,
// since what its size points at is not where another chunk begins.
void WalkChunks(const Bytes& b, HeaderInfo& info) {
  const bool wave = info.kind == FileKind::kWave;
  const uint64_t containerEnd = ContainerEnd(info);
  const uint64_t end = containerEnd < info.fileLength ? containerEnd : info.fileLength;
  const char* limit = containerEnd < info.fileLength ? " in its container" : " in the file";
  uint64_t at = kContainerHeadBytes;
  info.chunks.reserve(4);  // most files hold two or three
  while (at < end) {
    if (at + kChunkHeadBytes > end) {
      Report(info, Problem::kChunkBeyondEnd,
             Num(end - at) + " bytes at offset " + Num(at) + " are too few for a chunk head");
      return;
    }
    if (!b.Has(at, kChunkHeadBytes)) {
      Report(info, Problem::kChunksNotRead, "chunks from offset " + Num(at) + " on were not read");
      return;
    }
    if (info.chunks.size() == kMaxChunks) {
      Report(info, Problem::kTooManyChunks,
             "more than " + Num(kMaxChunks) + " chunks; the rest were not read");
      return;
    }
    const std::string id = b.Id(at);
    const uint32_t size = wave ? b.LE32(at + 4) : b.BE32(at + 4);
    info.chunks.push_back(ChunkInfo{id, at, size});
    const uint64_t body = at + kChunkHeadBytes;
    if (wave && id == "fmt " && !info.hasFormat) ReadWaveFormat(b, body, size, info);
    if (wave && id == "data" && !info.hasData) {
      info.hasData = true;
      info.dataOffset = body;
      info.dataSize = size;
    }
    if (!wave && id == "COMM" && !info.hasFormat) ReadAiffFormat(b, body, size, info);
    if (!wave && id == "SSND" && !info.hasData) ReadSoundData(b, body, size, info);
    if (body + size > end) {
      Report(info, Problem::kChunkBeyondEnd,
             "\"" + id + "\" chunk at offset " + Num(at) + " declares " + Num(size) +
                 " bytes, but only " + Num(end - body) + " follow its head" + limit);
      return;
    }
    at = body + size + (size & 1u);
  }
}

// Leads the problems, as the first thing wrong with the file. A container
// one byte short of the file is right when that byte is the pad of an odd
// last chunk that the container's writer did not count (the library's AIFF
// files after a conversion of an odd-sized, padded WAV data chunk).
void CheckContainerSize(HeaderInfo& info) {
  const uint64_t containerEnd = ContainerEnd(info);
  if (containerEnd == info.fileLength) return;
  if (containerEnd + 1 == info.fileLength && !info.chunks.empty()) {
    const ChunkInfo& last = info.chunks.back();
    if ((last.size & 1u) && last.offset + kChunkHeadBytes + last.size == containerEnd) return;
  }
  info.problems.insert(
      info.problems.begin(),
      ProblemInfo{Problem::kContainerSizeMismatch,
                  info.containerId + " size " + Num(info.containerSize) + " means a file of " +
                      Num(containerEnd) + " bytes, but the file is " + Num(info.fileLength)});
}

void CheckFormatAndData(HeaderInfo& info) {
  const char* format = info.kind == FileKind::kWave ? "fmt" : "COMM";
  const char* data = info.kind == FileKind::kWave ? "data" : "SSND";
  const bool walkedAll =
      !HasProblem(info, Problem::kChunksNotRead) && !HasProblem(info, Problem::kTooManyChunks);
  if (!info.hasFormat && walkedAll && !HasProblem(info, Problem::kFormatTooShort)) {
    Report(info, Problem::kNoFormat, std::string("no ") + format + " chunk");
  }
  if (!info.hasData && walkedAll)
    Report(info, Problem::kNoData, std::string("no ") + data + " chunk");
  const uint64_t frameBytes =
      static_cast<uint64_t>(info.channels) * ((info.bitsPerSample + 7u) / 8u);
  if (info.kind == FileKind::kWave) {
    // Of PCM and float a frame is one sample of each channel; a coded
    // format's block align is the size of its blocks instead.
    const bool uncoded = info.formatTag == 1 || info.formatTag == 3;
    if (info.hasFormat && uncoded && info.blockAlign != frameBytes) {
      Report(info, Problem::kBlockAlignMismatch,
             "block align " + Num(info.blockAlign) + " does not fit " + Num(info.channels) +
                 " channels of " + Num(info.bitsPerSample) + "-bit samples (" + Num(frameBytes) +
                 " bytes a frame)");
    }
    if (info.hasData && info.blockAlign > 0) info.frames = info.dataSize / info.blockAlign;
    return;
  }
  if (!info.hasFormat || !info.hasData) return;
  const uint64_t announced = frameBytes * info.frames;
  if (announced != info.dataSize) {
    Report(info, Problem::kDataSizeMismatch,
           "COMM announces " + Num(info.frames) + " frames (" + Num(announced) +
               " bytes), but the SSND chunk holds " + Num(info.dataSize) + " sample bytes");
  }
}

}  // namespace

bool HasProblem(const HeaderInfo& info, Problem problem) {
  for (const ProblemInfo& p : info.problems) {
    if (p.problem == problem) return true;
  }
  return false;
}

std::string WaveFormatName(uint16_t tag) {
  switch (tag) {
    case 1:
      return "PCM";
    case 3:
      return "IEEE float";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    default:
      return "format tag " + Num(tag);
  }
}

namespace {

void ReadFrom(const Bytes& b, HeaderInfo& info) {
  const unsigned char* bytes = b.data;

  if (b.Has(0, kWaveHeaderBytes)) {
    info.hasCanonicalFields = true;
    info.canonicalRate = b.LE32(kWaveRateOffset);
    info.canonicalDataSize = b.LE32(kWaveDataSizeOffset);
  }
  if (!b.Has(0, kContainerHeadBytes)) {
    Report(info, Problem::kTooShort,
           "only " + Num(b.count) + " bytes, too few for a RIFF or FORM container");
    return;
  }
  info.containerId = b.Id(0);
  info.formType = b.Id(8);
  if (info.containerId == "RIFF" && info.formType == "WAVE") {
    info.kind = FileKind::kWave;
    info.containerSize = b.LE32(4);
  } else if (info.containerId == "FORM" && (info.formType == "AIFF" || info.formType == "AIFC")) {
    info.kind = FileKind::kAiff;
    info.containerSize = b.BE32(4);
  } else {
    Report(info, Problem::kUnknownContainer,
           "starts with \"" + info.containerId + "\" / \"" + info.formType +
               "\", neither RIFF/WAVE nor FORM/AIFF");
    return;
  }

  info.unfinishedRecording =
      b.Has(0, kAIFFHeaderBytes) &&
      std::memcmp(bytes, kAIFFPlaceholderHeader.data(), kAIFFHeaderBytes) == 0;
  WalkChunks(b, info);
  CheckContainerSize(info);
  CheckFormatAndData(info);
}

}  // namespace

bool OpenSized(const HeaderInfo& info) {
  return info.kind != FileKind::kUnknown && info.containerSize == UINT32_MAX;
}

uint64_t ContainerEnd(const HeaderInfo& info) {
  return static_cast<uint64_t>(info.containerSize) + kChunkHeadBytes;
}

HeaderInfo ReadHeader(const unsigned char* bytes, size_t count, uint64_t fileLength) {
  HeaderInfo info;
  info.fileLength = fileLength;
  const Bytes b{bytes, bytes ? (count < fileLength ? count : fileLength) : 0, fileLength};
  ReadFrom(b, info);
  info.wantsMoreBytes = b.shortOfFile;
  return info;
}

}  // namespace zaiff
