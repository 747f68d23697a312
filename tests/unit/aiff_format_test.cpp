// SPDX-License-Identifier: MIT
// The AIFF format's facts: the 54-byte header byte for byte against
// hand-written expected bytes, the placeholder, the rate rule, the size
// limit, what a recording's length says of its seconds, the byte-order
// loads, and the unsigned-to-signed sample conversion.
#include <gtest/gtest.h>

#include "aiff/aiff_format.h"
#include "aiff_model.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

struct HeaderCase {
  const char* name;
  uint32_t sampleBytes;
  uint32_t frames;
  uint16_t sampleSize;
  uint32_t rate;
  const char* expected;  // all 54 bytes
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

// FORM size AIFF | COMM 18 channels frames bits rate(10) | SSND size offset block
const HeaderCase kHeaderCases[] = {
    {"Empty", 0, 0, 8, 11025,
     "464F524D 0000002E 41494646 434F4D4D 00000012 0001 00000000 0008"
     "400CAC44000000000000 53534E44 00000008 00000000 00000000"},
    {"Size12345", 0x12345, 0x12345, 8, 22050,
     "464F524D 00012373 41494646 434F4D4D 00000012 0001 00012345 0008"
     "400DAC44000000000000 53534E44 0001234D 00000000 00000000"},
    {"OneRecordedBlock", 11025, 11025, 8, 11025,
     "464F524D 00002B3F 41494646 434F4D4D 00000012 0001 00002B11 0008"
     "400CAC44000000000000 53534E44 00002B19 00000000 00000000"},
    {"RecorderPlaceholder", 200, 100, 16, 11025,
     "464F524D 000000F6 41494646 434F4D4D 00000012 0001 00000064 0010"
     "400CAC44000000000000 53534E44 000000D0 00000000 00000000"},
    // Sizes are 32-bit and wrap.
    {"SizesWrap", 0xFFFFFFF0u, 0xFFFFFFF0u, 8, 44100,
     "464F524D 0000001E 41494646 434F4D4D 00000012 0001 FFFFFFF0 0008"
     "400EAC44000000000000 53534E44 FFFFFFF8 00000000 00000000"},
};

class HeaderBytes : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBytes, WriteHeaderGivesExactBytes) {
  const HeaderCase& c = GetParam();
  Bytes header(zaiff::kAIFFHeaderBytes + 1, 0xA5);
  zaiff::AIFFWriteHeader(header.data(), c.sampleBytes, c.frames, c.sampleSize, c.rate);
  EXPECT_EQ(header.back(), 0xA5) << "wrote past the 54 bytes";
  header.pop_back();
  EXPECT_EQ(header, Hex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(AIFFHeader, HeaderBytes, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AIFFHeader, PlaceholderIsTheRecorderHeaderForTwoHundredBytes) {
  const Bytes placeholder(zaiff::kAIFFPlaceholderHeader.begin(),
                          zaiff::kAIFFPlaceholderHeader.end());
  EXPECT_EQ(placeholder, Hex(kHeaderCases[3].expected));
}

struct RateCase {
  uint32_t rate;
  uint8_t exponentLow;
  uint32_t declared;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << "rate " << c.rate;
}

class RateByte : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateByte, OnlyTheExponentLowByteDependsOnTheRate) {
  unsigned char header[zaiff::kAIFFHeaderBytes];
  zaiff::AIFFWriteHeader(header, 0, 0, 8, GetParam().rate);
  Bytes rateField(header + 28, header + 38);
  Bytes expected = Hex("40 00 AC 44 00 00 00 00 00 00");
  expected[1] = GetParam().exponentLow;
  EXPECT_EQ(rateField, expected);
  EXPECT_EQ(zaiff::AIFFDeclaredRate(GetParam().rate), GetParam().declared);
}

INSTANTIATE_TEST_SUITE_P(
    AIFFHeader, RateByte,
    ::testing::Values(RateCase{11025, 0x0C, 11025}, RateCase{22050, 0x0D, 22050},
                      RateCase{44100, 0x0E, 44100}, RateCase{8000, 0x0E, 44100},
                      RateCase{32000, 0x0E, 44100}, RateCase{48000, 0x0E, 44100},
                      RateCase{0, 0x0E, 44100}, RateCase{0xFFFFFFFFu, 0x0E, 44100},
                      RateCase{11024, 0x0E, 44100}),
    [](const auto& info) { return "Rate" + std::to_string(info.param.rate); });

// The largest count that fits gives a FORM size of 2^32 - 1; one more
// would wrap it to 0, which is why it is refused.
TEST(AIFFHeader, FormSizeFitsUpToTheLastCountWithoutWrapping) {
  constexpr uint64_t kLargest = 0xFFFFFFFFu - 46;
  const struct {
    uint64_t sampleBytes;
    bool fits;
  } cases[] = {
      {0, true},
      {kLargest, true},
      {kLargest + 1, false},
      {0xFFFFFFFFu, false},
      {uint64_t{389566} * zaiff::kRecordingRate, true},  // the longest recording, in whole seconds
      {uint64_t{389567} * zaiff::kRecordingRate, false},
      {UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zaiff::AIFFFormSizeFits(c.sampleBytes), c.fits) << c.sampleBytes;
  }

  unsigned char header[zaiff::kAIFFHeaderBytes];
  zaiff::AIFFWriteHeader(header, static_cast<uint32_t>(kLargest), 0, 8, 11025);
  EXPECT_EQ(Bytes(header + 4, header + 8), Hex("FFFFFFFF"));
  zaiff::AIFFWriteHeader(header, static_cast<uint32_t>(kLargest + 1), 0, 8, 11025);
  EXPECT_EQ(Bytes(header + 4, header + 8), Hex("00000000"));
}

// A recording's file is its header and then whole seconds, with perhaps
// part of one more where writing ended; a file cut inside its header holds
// nothing at all (not a huge count from a length below 54 wrapping).
TEST(RecordedSeconds, TheFileLengthSplitsIntoWholeSecondsAndTheRest) {
  const struct {
    uint64_t fileLength;
    uint64_t whole;
    uint64_t partialBytes;
  } cases[] = {
      {0, 0, 0},
      {53, 0, 0},
      {54, 0, 0},
      {55, 0, 1},
      {54 + 11024, 0, 11024},
      {54 + 11025, 1, 0},
      {54 + 3 * 11025 + 7, 3, 7},
      {54 + uint64_t{389566} * 11025 + 11024, 389566, 11024},
      // Past what a header counts (a file grown by hand): still counted.
      {54 + uint64_t{500000} * 11025, 500000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileLength);
    const zaiff::AIFFRecordedSeconds r = zaiff::AIFFRecordedSecondsIn(c.fileLength);
    EXPECT_EQ(r.whole, c.whole);
    EXPECT_EQ(r.wholeBytes, c.whole * 11025);
    EXPECT_EQ(r.partialBytes, c.partialBytes);
    EXPECT_EQ(r.sampleBytes, c.fileLength < 54 ? 0 : c.fileLength - 54);
    EXPECT_EQ(zaiff::AIFFRecordedSecondOffset(c.whole), 54 + c.whole * 11025)
        << "the file that ends after the whole seconds";
  }
}

// The final header of a recording against the independent model, up to the
// longest recording, whose byte counts come within 46 of 2^32.
TEST(RecordedSeconds, TheRecordingHeaderCountsTheWholeSeconds) {
  for (const uint32_t seconds : {0u, 1u, 3u, 389566u}) {
    SCOPED_TRACE(seconds);
    Bytes header(zaiff::kAIFFHeaderBytes + 1, 0xA5);
    zaiff::AIFFWriteRecordingHeader(header.data(), seconds);
    EXPECT_EQ(header.back(), 0xA5) << "wrote past the 54 bytes";
    header.pop_back();
    EXPECT_EQ(header, zaiff_model::RecordingHeader(seconds));
  }
}

// Bytes with the top bit set catch a load that widens through a signed
// type; the odd start catches one that assumes alignment.
TEST(ByteOrder, LoadsReadEachOrderFromAnyPosition) {
  const Bytes bytes = Hex("00 12 34 56 78 FF 80 01 FE");
  const struct {
    size_t at;
    uint32_t be32, le32;
    uint16_t be16, le16;
  } cases[] = {
      {1, 0x12345678u, 0x78563412u, 0x1234, 0x3412},
      {5, 0xFF8001FEu, 0xFE0180FFu, 0xFF80, 0x80FF},
      {4, 0x78FF8001u, 0x0180FF78u, 0x78FF, 0xFF78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(zaiff::LoadBE32(bytes.data() + c.at), c.be32);
    EXPECT_EQ(zaiff::LoadLE32(bytes.data() + c.at), c.le32);
    EXPECT_EQ(zaiff::LoadBE16(bytes.data() + c.at), c.be16);
    EXPECT_EQ(zaiff::LoadLE16(bytes.data() + c.at), c.le16);
  }
  // What the header writer stores, the load gives back.
  unsigned char header[zaiff::kAIFFHeaderBytes];
  zaiff::AIFFWriteHeader(header, 0xFEDCBA98u, 0x89ABCDEFu, 0x8008, 11025);
  EXPECT_EQ(zaiff::LoadBE32(header + 4), 0xFEDCBA98u + 46);
  EXPECT_EQ(zaiff::LoadBE32(header + 22), 0x89ABCDEFu);
  EXPECT_EQ(zaiff::LoadBE16(header + 26), 0x8008);
}

class HeaderReadBack : public ScratchDir, public ::testing::WithParamInterface<RateCase> {};

// An independent reader takes the header and the samples behind it as they
// are meant: the declared rate, and every sample back as it was before the flip.
TEST_P(HeaderReadBack, SndfileReadsTheDeclaredRateAndTheSamples) {
  const Bytes samples = Ramp(11025);  // odd: no pad byte follows
  Bytes flipped = samples;
  zaiff::FlipSignBits(flipped.data(), flipped.size());
  Bytes file(zaiff::kAIFFHeaderBytes);
  zaiff::AIFFWriteHeader(file.data(), 11025, 11025, 8, GetParam().rate);
  const std::string path = Path("out.aiff");
  ASSERT_TRUE(WriteFileBytes(path, Concat(file, flipped)));
  ExpectSndfileReads(path, static_cast<int>(GetParam().declared), samples);
}

INSTANTIATE_TEST_SUITE_P(AIFFHeader, HeaderReadBack,
                         ::testing::Values(RateCase{11025, 0x0C, 11025},
                                           RateCase{22050, 0x0D, 22050},
                                           RateCase{8000, 0x0E, 44100}),
                         [](const auto& info) { return "Rate" + std::to_string(info.param.rate); });

TEST(FlipSignBits, InvertsTheTopBit) {
  Bytes samples = Hex("00 01 7F 80 81 FF");
  zaiff::FlipSignBits(samples.data(), samples.size());
  EXPECT_EQ(samples, Hex("80 81 FF 00 01 7F"));
}

TEST(FlipSignBits, EveryByteBecomesItsValueLess128) {
  const Bytes all = Ramp(256);
  Bytes samples = all;
  zaiff::FlipSignBits(samples.data(), samples.size());
  for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<int8_t>(samples[b]), b - 128) << "byte " << b;
}

TEST(FlipSignBits, TouchesOnlyTheCountGiven) {
  Bytes samples = Hex("00 00 00 00");
  zaiff::FlipSignBits(samples.data() + 1, 2);
  EXPECT_EQ(samples, Hex("00 80 80 00"));
  zaiff::FlipSignBits(samples.data(), 0);
  EXPECT_EQ(samples, Hex("00 80 80 00"));
}

}  // namespace
}  // namespace zaiff_test
