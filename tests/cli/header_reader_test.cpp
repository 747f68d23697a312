// SPDX-License-Identifier: MIT
// The CLI's WAV and AIFF header reader on well-formed and hostile bytes.
#include "sources/header_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zaiff::FileKind;
using zaiff::HeaderInfo;
using zaiff::Problem;
using zaiff::ReadHeader;
using zaiff_test::Bytes;

void Append(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}

// A canonical 8-bit mono WAV: 44-byte header, then `samples` bytes.
Bytes CanonicalWav(uint32_t samples, uint32_t rate = 11025) {
  return zaiff_test::WavBytes(rate, samples, Bytes(samples, 0x80));
}

// The file the library writes for `samples` bytes at `rate`.
Bytes LibraryAiff(uint32_t samples, uint32_t rate = 11025) {
  Bytes b = zaiff_model::Header(samples, samples, 8, rate);
  b.resize(b.size() + samples, 0);
  return b;
}

HeaderInfo Read(const Bytes& b) {
  return ReadHeader(b.data(), b.size(), b.size());
}

std::set<Problem> Problems(const HeaderInfo& h) {
  std::set<Problem> s;
  for (const auto& p : h.problems) s.insert(p.problem);
  return s;
}

TEST(HeaderReader, ReadsWavAndOurAiff) {
  const HeaderInfo wav = Read(CanonicalWav(1001, 22050));
  EXPECT_EQ(wav.kind, FileKind::kWave);
  EXPECT_EQ(wav.formatTag, 1);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.bitsPerSample, 8);
  EXPECT_EQ(wav.sampleRate, 22050u);
  EXPECT_EQ(wav.frames, 1001u);
  EXPECT_EQ(wav.dataOffset, 44u);
  EXPECT_EQ(wav.dataSize, 1001u);
  EXPECT_EQ(wav.canonicalRate, 22050u);
  EXPECT_EQ(wav.canonicalDataSize, 1001u);
  ASSERT_EQ(wav.chunks.size(), 2u);
  EXPECT_EQ(wav.chunks[1].id, "data");
  EXPECT_EQ(wav.chunks[1].offset, 36u);
  // The odd data chunk has no pad byte, so the RIFF size is one short of a padded file: fine.
  EXPECT_EQ(Problems(wav), std::set<Problem>{});

  for (const int32_t rate : {11025, 22050, 44100}) {
    const HeaderInfo aiff = Read(LibraryAiff(11025, rate));
    EXPECT_EQ(aiff.kind, FileKind::kAiff);
    EXPECT_EQ(aiff.channels, 1);
    EXPECT_EQ(aiff.bitsPerSample, 8);
    EXPECT_EQ(aiff.sampleRate, static_cast<uint32_t>(rate));
    EXPECT_EQ(aiff.frames, 11025u);
    EXPECT_EQ(aiff.dataOffset, 54u);
    EXPECT_EQ(aiff.dataSize, 11025u);
    EXPECT_FALSE(aiff.unfinishedRecording);
    EXPECT_EQ(Problems(aiff), std::set<Problem>{}) << rate;
  }
}

TEST(HeaderReader, DecodesExtendedRates) {
  const struct {
    unsigned char bytes[10];
    uint32_t hz;
  } cases[] = {
      {{0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}, 8000},
      {{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 48000},
      {{0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 96000},
      {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0x40, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0}, 3},              // 1.5 * 2 = 3
      {{0x3F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0}, 2},              // 1.5 rounds up
      {{0xC0, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 0},           // negative
      {{0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0},              // 0.5: below 1 Hz
      {{0x40, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, 0},  // rounds to 2^32
      {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
  };
  for (const auto& c : cases) {
    Bytes b = LibraryAiff(100);
    std::memcpy(b.data() + 28, c.bytes, 10);
    EXPECT_EQ(Read(b).sampleRate, c.hz) << c.hz;
  }
}

TEST(HeaderReader, OnlyExactPlaceholder) {
  Bytes unfinished = zaiff_model::Placeholder();
  unfinished.resize(54 + 30000, 1);
  const HeaderInfo h = Read(unfinished);
  EXPECT_TRUE(h.unfinishedRecording);
  EXPECT_EQ(h.frames, 100u);
  EXPECT_EQ(h.bitsPerSample, 16);
  EXPECT_TRUE(Problems(h).count(Problem::kContainerSizeMismatch));

  for (size_t i = 0; i < 54; ++i) {
    Bytes changed = unfinished;
    changed[i] ^= 0x01;
    EXPECT_FALSE(Read(changed).unfinishedRecording) << i;
  }
  EXPECT_FALSE(ReadHeader(unfinished.data(), 53, unfinished.size()).unfinishedRecording);
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
  size_t given;         // bytes handed to the reader; SIZE_MAX for all
  uint64_t fileLength;  // 0 for the byte count
  FileKind kind;
  std::set<Problem> problems;
};

Bytes Wav(void (*change)(Bytes&)) {
  Bytes b = CanonicalWav(100);
  change(b);
  return b;
}

Bytes Aiff(void (*change)(Bytes&)) {
  Bytes b = LibraryAiff(100);
  change(b);
  return b;
}

void SetLE32(Bytes& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void SetBE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

TEST(HeaderReader, ReportsMalformedInput) {
  constexpr size_t kAll = SIZE_MAX;
  const MalformedCase cases[] = {
      {"empty", {}, kAll, 0, FileKind::kUnknown, {Problem::kTooShort}},
      {"elevenBytes",
       Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'},
       kAll,
       0,
       FileKind::kUnknown,
       {Problem::kTooShort}},
      {"unknownContainer",
       Bytes(64, 'x'),
       kAll,
       0,
       FileKind::kUnknown,
       {Problem::kUnknownContainer}},
      {"aifcIsAiff", Aiff([](Bytes& b) { b[11] = 'C'; }), kAll, 0, FileKind::kAiff, {}},
      {"containerOnly",
       Wav([](Bytes& b) { b.resize(12); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kContainerSizeMismatch, Problem::kNoFormat, Problem::kNoData}},
      {"chunkHeadCut",
       Wav([](Bytes& b) { b.resize(15); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kContainerSizeMismatch, Problem::kChunkBeyondEnd, Problem::kNoFormat,
        Problem::kNoData}},
      {"hugeDataSize",
       Wav([](Bytes& b) { SetLE32(b, 40, 0xFFFFFFFF); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kChunkBeyondEnd}},
      {"hugeFmtSize",
       Wav([](Bytes& b) { SetLE32(b, 16, 0xFFFFFFF0); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kChunkBeyondEnd, Problem::kNoData}},
      {"hugeRiffSize",
       Wav([](Bytes& b) { SetLE32(b, 4, 0xFFFFFFFF); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kContainerSizeMismatch}},
      {"shortFmt",
       Wav([](Bytes& b) { SetLE32(b, 16, 4); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kFormatTooShort, Problem::kChunkBeyondEnd, Problem::kNoData}},
      {"headerOnlyGiven", CanonicalWav(1000), 30, 0, FileKind::kWave, {Problem::kChunksNotRead}},
      {"fileLongerThanBytes",
       CanonicalWav(100),
       kAll,
       1u << 30,
       FileKind::kWave,
       {Problem::kContainerSizeMismatch}},
      {"fileShorterThanBytes",
       CanonicalWav(100),
       kAll,
       44,
       FileKind::kWave,
       {Problem::kContainerSizeMismatch, Problem::kChunkBeyondEnd}},
      // The pad byte after an odd last chunk, left out of the container's size.
      {"uncountedPad",
       [] {
         Bytes b = LibraryAiff(101);
         b.push_back(0);
         return b;
       }(),
       kAll,
       0,
       FileKind::kAiff,
       {}},
      {"countedPad",
       [] {
         Bytes b = CanonicalWav(101);
         b.push_back(0);
         SetLE32(b, 4, static_cast<uint32_t>(b.size() - 8));
         return b;
       }(),
       kAll,
       0,
       FileKind::kWave,
       {}},
      {"dataBeyondContainer",
       Wav([](Bytes& b) { SetLE32(b, 4, 60); }),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kContainerSizeMismatch, Problem::kChunkBeyondEnd}},
      {"manyChunks",
       [] {
         Bytes b = CanonicalWav(0);
         b.resize(12);
         for (int i = 0; i < 200; ++i) Append(b, std::string("junk\0\0\0\0", 8));
         SetLE32(b, 4, static_cast<uint32_t>(b.size() - 8));
         return b;
       }(),
       kAll,
       0,
       FileKind::kWave,
       {Problem::kTooManyChunks}},
      {"shortComm",
       Aiff([](Bytes& b) { SetBE32(b, 16, 10); }),
       kAll,
       0,
       FileKind::kAiff,
       {Problem::kFormatTooShort}},
      {"ssndOffsetPastChunk",
       Aiff([](Bytes& b) { SetBE32(b, 46, 0x7FFFFFFF); }),
       kAll,
       0,
       FileKind::kAiff,
       {Problem::kDataSizeMismatch}},
      {"ssndTooSmall",
       Aiff([](Bytes& b) { SetBE32(b, 42, 3); }),
       kAll,
       0,
       FileKind::kAiff,
       {Problem::kDataSizeMismatch}},
      {"framesDisagree",
       Aiff([](Bytes& b) { SetBE32(b, 22, 99); }),
       kAll,
       0,
       FileKind::kAiff,
       {Problem::kDataSizeMismatch}},
      {"hugeSsnd",
       Aiff([](Bytes& b) { SetBE32(b, 42, 0xFFFFFFFF); }),
       kAll,
       0,
       FileKind::kAiff,
       {Problem::kChunkBeyondEnd, Problem::kDataSizeMismatch}},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t given = c.given == kAll ? c.bytes.size() : c.given;
    const uint64_t length = c.fileLength ? c.fileLength : c.bytes.size();
    const HeaderInfo h = ReadHeader(c.bytes.empty() ? nullptr : c.bytes.data(), given, length);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(Problems(h), c.problems);
    EXPECT_LE(h.chunks.size(), 64u);
    for (const auto& p : h.problems) EXPECT_EQ(p.text.find('\n'), std::string::npos);
  }
}

TEST(HeaderReader, HugeSizeNotTrusted) {
  Bytes b = CanonicalWav(100);
  SetLE32(b, 40, 0xFFFFFFFF);
  const HeaderInfo h = Read(b);
  EXPECT_EQ(h.dataSize, 0xFFFFFFFFu);
  EXPECT_EQ(h.frames, 0xFFFFFFFFu);
  EXPECT_EQ(h.problems.at(0).text,
            "\"data\" chunk at offset 36 declares 4294967295 bytes, but only 100 follow its head "
            "in the file");
}

// The walk ends with the container, or at the first chunk that runs past its
// end: what follows is not read as chunks.
TEST(HeaderReader, WalkEndsAtContainer) {
  Bytes silence = zaiff_model::Placeholder();
  silence.resize(54 + 3 * 11025, 0);
  const HeaderInfo unfinished = Read(silence);
  ASSERT_EQ(unfinished.chunks.size(), 2u);
  EXPECT_EQ(unfinished.chunks[0].id, "COMM");
  EXPECT_EQ(unfinished.chunks[1].id, "SSND");
  EXPECT_EQ(Problems(unfinished), std::set<Problem>{Problem::kContainerSizeMismatch});

  // A data chunk that fits the file but not the container is the last one read.
  Bytes wav = CanonicalWav(100);
  Append(wav, std::string("junk\4\0\0\0abcd", 12));
  SetLE32(wav, 4, 60);
  const HeaderInfo cut = Read(wav);
  ASSERT_EQ(cut.chunks.size(), 2u);
  EXPECT_EQ(cut.chunks[1].id, "data");
  EXPECT_TRUE(cut.hasData);
  EXPECT_EQ(cut.problems.at(1).text,
            "\"data\" chunk at offset 36 declares 100 bytes, but only 24 follow its head in its "
            "container");
}

// What the reader makes of a file, as one string, to compare two readings.
std::string Described(const HeaderInfo& h) {
  std::string d = std::to_string(static_cast<int>(h.kind)) + " " + h.containerId + " " +
                  h.formType + " " + std::to_string(h.containerSize);
  for (const auto& c : h.chunks)
    d += " [" + c.id + " " + std::to_string(c.offset) + " " + std::to_string(c.size) + "]";
  d += " fmt " + std::to_string(h.hasFormat) + " " + std::to_string(h.formatTag) + " " +
       std::to_string(h.channels) + " " + std::to_string(h.bitsPerSample) + " " +
       std::to_string(h.sampleRate) + " " + std::to_string(h.byteRate) + " " +
       std::to_string(h.blockAlign) + " " + std::to_string(h.frames);
  d += " data " + std::to_string(h.hasData) + " " + std::to_string(h.dataOffset) + " " +
       std::to_string(h.dataSize) + " " + std::to_string(h.ssndOffset);
  d += " canonical " + std::to_string(h.hasCanonicalFields) + " " +
       std::to_string(h.canonicalRate) + " " + std::to_string(h.canonicalDataSize) + " " +
       std::to_string(h.unfinishedRecording);
  for (const auto& p : h.problems) d += " {" + p.text + "}";
  return d;
}

// The CLI reads a file's first few KiB and more only when the reader asks
// for it: every prefix the reader does not ask more for must read exactly as
// the whole file does, and a prefix that cuts what the reader needs must ask.
TEST(HeaderReader, CompletePrefixIsWhole) {
  Bytes listFirst = zaiff_test::WavBytes(11025, 60, Bytes(60, 0x80));
  // A LIST chunk between the container head and fmt, so that a cut can fall
  // inside the format's body while its chunk head was given.
  Bytes list = {'L', 'I', 'S', 'T', 30, 0, 0, 0};
  list.resize(list.size() + 30, 'i');
  listFirst.insert(listFirst.begin() + 12, list.begin(), list.end());
  SetLE32(listFirst, 4, static_cast<uint32_t>(listFirst.size() - 8));
  Bytes trailing = CanonicalWav(31);
  Append(trailing, std::string("\0junk\4\0\0\0abcd", 13));
  SetLE32(trailing, 4, static_cast<uint32_t>(trailing.size() - 8));
  // fmt as the last chunk: a cut in its body leaves no chunk head unread.
  Bytes fmtLast = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                   'd', 'a', 't', 'a', 4, 0, 0, 0, 1,   2,   3,   4};
  const Bytes canonical = CanonicalWav(0);
  fmtLast.insert(fmtLast.end(), canonical.begin() + 12, canonical.begin() + 36);
  SetLE32(fmtLast, 4, static_cast<uint32_t>(fmtLast.size() - 8));
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"canonical", CanonicalWav(50)},  {"fmtLast", fmtLast},
      {"listBeforeFmt", listFirst},     {"chunkAfterOddData", trailing},
      {"libraryAiff", LibraryAiff(50)}, {"placeholder", zaiff_model::Placeholder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderInfo whole = Read(c.file);
    ASSERT_FALSE(whole.wantsMoreBytes);
    size_t asked = 0;
    for (size_t cut = 0; cut < c.file.size(); ++cut) {
      SCOPED_TRACE(cut);
      const HeaderInfo h = ReadHeader(c.file.data(), cut, c.file.size());
      if (h.wantsMoreBytes) {
        ++asked;
        continue;
      }
      EXPECT_EQ(Described(h), Described(whole));
    }
    // Too few bytes for the container head always asks for more.
    EXPECT_GE(asked, 12u);
  }
}

// Every prefix of a WAV and an AIFF, and each with every byte flipped in turn,
// as given bytes of the full-length file: the reader must only ever describe
// chunk heads that lie in the bytes it was given.
TEST(HeaderReader, PrefixesStayInside) {
  Bytes wav = CanonicalWav(40);
  Bytes aiff = LibraryAiff(40);
  for (Bytes* file : {&wav, &aiff}) {
    for (size_t cut = 0; cut <= file->size(); ++cut) {
      for (size_t flip = 0; flip <= cut; ++flip) {
        Bytes b(file->begin(), file->begin() + static_cast<std::ptrdiff_t>(cut));
        if (flip < cut) b[flip] ^= 0xA5;
        const HeaderInfo h = ReadHeader(b.data(), b.size(), file->size());
        for (const auto& c : h.chunks) ASSERT_LE(c.offset + 8, b.size());
        ASSERT_LE(h.chunks.size(), 64u);
      }
    }
  }
}

}  // namespace
