// The 54-byte AIFF header and the unsigned-to-signed sample conversion,
// byte for byte against hand-written expected bytes.
#include <gtest/gtest.h>

#include "aiff/aiff_header.h"
#include "platform/file_stream.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

// One row of the table: the four arguments for AIFFFormatHeader and the header they must give. In
// each row the FORM size is sampleBytes + 46 and the SSND size is sampleBytes + 8, so 0x12345
// gives 0x12373 and 0x1234D.
struct HeaderCase {
  const char* name;
  uint32_t sampleBytes;
  // Goes into the COMM chunk as it is, apart from sampleBytes: the 16-bit row pairs 200 bytes with
  // 100 frames, the 8-bit rows have the two equal.
  uint32_t frames;
  uint16_t sampleSize;
  int32_t rate;
  const char* expected;  // all 54 bytes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase; a failure then shows the row's name instead of the struct's raw bytes.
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

TEST_P(HeaderBytes, FormatHeaderGivesExactBytes) {
  const HeaderCase& c = GetParam();
  // The formatter gets a bare pointer and no length, so one extra byte of 0xA5 stands guard behind
  // the header; it is dropped before the comparison, which also compares sizes.
  Bytes header(zaiff::kAIFFHeaderBytes + 1, 0xA5);
  zaiff::AIFFFormatHeader(header.data(), c.sampleBytes, c.frames, c.sampleSize, c.rate);
  EXPECT_EQ(header.back(), 0xA5) << "wrote past the 54 bytes";
  header.pop_back();
  EXPECT_EQ(header, Hex(c.expected));
}

INSTANTIATE_TEST_SUITE_P(AIFFHeader, HeaderBytes, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rate field is an 80-bit extended float. With the mantissa fixed at AC44 (44100), exponent
// 400E means 44100, and each step down halves it: 400D is 22050, 400C is 11025.
struct RateCase {
  int32_t rate;
  uint8_t exponentLow;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << "rate " << c.rate;
}

class RateByte : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateByte, OnlyTheExponentLowByteDependsOnTheRate) {
  unsigned char header[zaiff::kAIFFHeaderBytes];
  zaiff::AIFFFormatHeader(header, 0, 0, 8, GetParam().rate);
  // The rate follows 12 bytes of FORM, 8 of COMM id and size, and 8 of channels, frames and bits,
  // so it fills bytes 28 to 37.
  Bytes rateField(header + 28, header + 38);
  Bytes expected = Hex("40 00 AC 44 00 00 00 00 00 00");
  expected[1] = GetParam().exponentLow;
  EXPECT_EQ(rateField, expected);
}

INSTANTIATE_TEST_SUITE_P(AIFFHeader, RateByte,
                         ::testing::Values(RateCase{11025, 0x0C}, RateCase{22050, 0x0D},
                                           RateCase{44100, 0x0E}, RateCase{8000, 0x0E},
                                           RateCase{32000, 0x0E}, RateCase{48000, 0x0E},
                                           RateCase{0, 0x0E}, RateCase{-1, 0x0E},
                                           RateCase{11024, 0x0E}),
                         [](const auto& info) {
                           const int32_t rate = info.param.rate;
                           // A test name may not hold a minus sign, so -1 becomes RateMinus1.
                           // Widening before negating keeps even the lowest int32_t from
                           // overflowing.
                           return (rate < 0 ? "RateMinus" : "Rate") +
                                  std::to_string(rate < 0 ? -static_cast<int64_t>(rate) : rate);
                         });

class ScratchHeader : public ScratchDir {};

// The writer puts the header where the stream stands and leaves the stream
// just after it, so a caller can write a prefix, the header, then samples.
TEST_F(ScratchHeader, WriteHeaderWritesAtTheStreamPosition) {
  const std::string path = Path("out.aiff");
  const std::u16string wide = U16(path);
  zaiff::FileStream* out = zaiff::StreamOpen(wide.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zaiff::StreamWrite("xyz", 1, 3, out), 3u);
  zaiff::AIFFWriteHeader(out, 0, 0, 8, 11025);
  // Lands at offset 57, after 3 prefix bytes and 54 of header; a writer that left the stream
  // elsewhere would misplace it.
  EXPECT_EQ(zaiff::StreamPutByte(0x42, out), 0x42);
  ASSERT_EQ(zaiff::StreamClose(out), 0);

  // Row 0 was made from the same arguments as the call above, so the order of kHeaderCases matters
  // here, as row 2 does in the next test.
  const Bytes expected = Concat(Concat(Hex("78797A"), Hex(kHeaderCases[0].expected)), Hex("42"));
  EXPECT_EQ(ReadFileBytes(path), expected);
}

// The placeholder is written first and the final header over it later.
TEST_F(ScratchHeader, HeaderRewrittenAfterSeekReplacesThePlaceholder) {
  const std::string path = Path("out.aiff");
  const std::u16string wide = U16(path);
  zaiff::FileStream* out = zaiff::StreamOpen(wide.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  zaiff::AIFFWriteHeader(out, 200, 100, 16, 11025);
  const Bytes samples(11025, 0x00);
  ASSERT_EQ(zaiff::StreamWrite(samples.data(), 1, samples.size(), out), samples.size());
  // Both headers are 54 bytes long, so the second covers the first exactly and the samples from
  // offset 54 on stay untouched.
  ASSERT_EQ(zaiff::StreamSeek(out, 0), 0);
  zaiff::AIFFWriteHeader(out, 11025, 11025, 8, 11025);
  ASSERT_EQ(zaiff::StreamClose(out), 0);

  const Bytes file = ReadFileBytes(path);
  ASSERT_EQ(file.size(), 11079u) << "no pad byte after an odd number of samples";
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), Hex(kHeaderCases[2].expected));
  // The stored samples are signed, where 0x00 is silence; in the unsigned form expected here that
  // is 0x80.
  ExpectSndfileReads(path, 11025, Bytes(11025, 0x80));
}

// The values sit on both sides of the sign boundary: 7F becomes FF (-1) and 80 becomes 00.
TEST(AIFFConvertSamples, InvertsTheTopBit) {
  Bytes samples = Hex("00 01 7F 80 81 FF");
  zaiff::AIFFConvertSamples(samples.data(), samples.size());
  EXPECT_EQ(samples, Hex("80 81 FF 00 01 7F"));
}

TEST(AIFFConvertSamples, EveryByteBecomesItsValueLess128) {
  const Bytes all = Ramp(256);
  Bytes samples = all;
  zaiff::AIFFConvertSamples(samples.data(), samples.size());
  // Read as signed, byte 0 must give -128, 128 must give 0 and 255 must give 127.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<int8_t>(samples[b]), b - 128) << "byte " << b;
}

TEST(AIFFConvertSamples, TouchesOnlyTheCountGiven) {
  Bytes samples = Hex("00 00 00 00");
  // Starts one byte in and stops one short, so an overrun at either end would change a neighbour
  // that must stay 00.
  zaiff::AIFFConvertSamples(samples.data() + 1, 2);
  EXPECT_EQ(samples, Hex("00 80 80 00"));
  zaiff::AIFFConvertSamples(samples.data(), 0);
  EXPECT_EQ(samples, Hex("00 80 80 00"));
}

}  // namespace
}  // namespace zaiff_test
