// SPDX-License-Identifier: MIT
// The command-line tool's WAV and AIFF header reader on arbitrary bytes.
// Each input is read as a whole file, as the first part of a longer file, as
// a prefix of itself (the tool reads only the start of a file), and with a
// length shorter than the bytes given. Each copy handed to the reader has
// exactly the length the reader is told, so AddressSanitizer sees any read
// past it. Beyond memory safety the reader's answer must hang together: the
// chunk list capped and in order, every chunk head inside the bytes read,
// kind and container agreeing, no chunk past the container's end, the
// canonical fields those of bytes 24 and 40.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sources/header_reader.h"

namespace {

constexpr size_t kChunkCap = 64;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "header_reader_fuzzer: %s\n", what);
  std::abort();
}

uint32_t LE32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void Check(const uint8_t* data, size_t count, uint64_t fileLength) {
  // A copy of exactly count bytes, so a read past them is a heap overflow.
  std::vector<uint8_t> exact(data, data + count);
  const unsigned char* bytes = count ? exact.data() : nullptr;
  const zaiff::HeaderInfo info = zaiff::ReadHeader(bytes, count, fileLength);
  const uint64_t usable = count < fileLength ? count : fileLength;

  if (info.fileLength != fileLength) Fail("fileLength not kept");
  if (info.chunks.size() > kChunkCap) Fail("chunk list beyond its cap");
  uint64_t previous = 0;
  for (const zaiff::ChunkInfo& chunk : info.chunks) {
    if (chunk.id.size() != 4) Fail("a chunk id that is not four characters");
    for (char c : chunk.id) {
      if (c < 0x20 || c > 0x7E) Fail("an unprintable character in a chunk id");
    }
    if (chunk.offset < 12 || chunk.offset + 8 > usable) Fail("a chunk head outside the bytes read");
    if (chunk.offset < previous + 8 && previous != 0) Fail("chunks out of order or overlapping");
    previous = chunk.offset;
  }
  switch (info.kind) {
    case zaiff::FileKind::kWave:
      if (info.containerId != "RIFF" || info.formType != "WAVE") Fail("WAV without RIFF/WAVE");
      break;
    case zaiff::FileKind::kAiff:
      if (info.containerId != "FORM" || (info.formType != "AIFF" && info.formType != "AIFC"))
        Fail("AIFF without FORM/AIFF");
      break;
    case zaiff::FileKind::kUnknown:
      if (!info.chunks.empty()) Fail("chunks listed for an unknown container");
      if (!zaiff::HasProblem(info, zaiff::Problem::kTooShort) &&
          !zaiff::HasProblem(info, zaiff::Problem::kUnknownContainer))
        Fail("an unknown container with no problem reported");
      break;
  }
  // The walk stays inside the container: what lies past its end is no chunk.
  if (info.kind != zaiff::FileKind::kUnknown) {
    const uint64_t containerEnd = static_cast<uint64_t>(info.containerSize) + 8;
    const uint64_t end = containerEnd < fileLength ? containerEnd : fileLength;
    for (const zaiff::ChunkInfo& chunk : info.chunks) {
      if (chunk.offset + 8 > end) Fail("a chunk head past the end of the container");
    }
  }
  if (info.hasCanonicalFields != (usable >= 44)) Fail("canonical fields set wrongly");
  if (info.hasCanonicalFields &&
      (info.canonicalRate != LE32(data + 24) || info.canonicalDataSize != LE32(data + 40)))
    Fail("canonical fields are not bytes 24 and 40");
  if (info.unfinishedRecording &&
      (usable < zaiff::kAIFFHeaderBytes ||
       std::memcmp(data, zaiff::kAIFFPlaceholderHeader.data(), zaiff::kAIFFHeaderBytes) != 0))
    Fail("an unfinished recording without the placeholder header");
  if (info.hasData && info.dataOffset > fileLength + 0xFFFFFFFFull * 2)
    Fail("a data offset beyond any reading of the file");
  for (const zaiff::ProblemInfo& p : info.problems) {
    if (p.text.empty() || p.text.find('\n') != std::string::npos)
      Fail("a problem text that is not one line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(data, size, size);
  // The bytes are the start of a longer file; how much longer comes from the
  // input, so the fuzzer can steer it.
  const uint64_t more = size >= 4 ? LE32(data + size - 4) : 1;
  Check(data, size, size + more);
  if (size > 0) {
    Check(data, size / 2, size);  // only the start was read
    Check(data, size, size / 2);  // more bytes than the file is long
  }
  Check(nullptr, 0, more);
  return 0;
}
