// SPDX-License-Identifier: MIT
// Wave2Aiff through its exported entry point: what it writes for sources of
// every shape it is meant to accept, byte for byte, and read back by
// independent readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "test_support.h"

namespace zaiff_test {
namespace {

using zaiff_model::kRate11025;
using zaiff_model::kRate22050;
using zaiff_model::kRate44100;

struct ConversionCase {
  const char* name;
  Bytes source;
  zaiff_model::HeaderFields header;  // what the 54 header bytes hold
  // The file holds exactly the frames its header declares, so libsndfile
  // must report that many at this rate; 0 when the header and the file
  // disagree on purpose.
  int sndfileRate;
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << c.name;
}

// The samples: every source byte after the first 44, top bit inverted.
Bytes ExpectedSamples(const Bytes& source) {
  return Flipped(Bytes(source.begin() + std::min<size_t>(44, source.size()), source.end()));
}

// A header whose format chunk is extended by two bytes: offset 40 then holds
// "ta" and half of the data size, and the data chunk's head lands after 44.
Bytes ExtendedHeaderWav() {
  Bytes wav =
      Hex("52494646 00000000 57415645"            // RIFF, size, WAVE
          "666D7420 12000000 0100 0100 112B0000"  // fmt , 18, PCM, mono, 11025
          "112B0000 0100 0800 0000"               // bytes per second, align, bits, cbSize
          "64617461 05000000");                   // data, 5
  const Bytes samples = Hex("00 7F 80 FF 10");
  return Concat(wav, samples);
}

// A trailing chunk after the data is carried over as samples.
Bytes TrailingChunkWav() {
  return Concat(WavBytes(11025, 4, Hex("10 20 30 40")), Hex("4C495354 04000000 494E464F"));
}

// A stereo 16-bit header: only the rate and the data size are read.
Bytes StereoSixteenBitWav() {
  Bytes wav = WavBytes(22050, 8, Hex("0001 FF7F 0080 3412"));
  wav[22] = 2;   // channels
  wav[34] = 16;  // bits per sample
  return wav;
}

const ConversionCase kConversionCases[] = {
    {"Rate22050Short",
     WavBytes(22050, 0x12345, Ramp(250)),
     {0x12373, 0x12345, 8, kRate22050, 0x1234D},
     0},
    {"Rate8000", WavBytes(8000, 0x12345, Ramp(250)), {0x12373, 0x12345, 8, kRate44100, 0x1234D}, 0},
    {"HeaderOnly", WavBytes(22050, 0x12345, {}), {0x12373, 0x12345, 8, kRate22050, 0x1234D}, 0},
    {"EmptyData", WavBytes(11025, 0, {}), {0x2E, 0, 8, kRate11025, 0x8}, 11025},
    {"OddCount",
     WavBytes(11025, 11025, Ramp(11025, 7)),
     {0x2B3F, 0x2B11, 8, kRate11025, 0x2B19},
     11025},
    {"TenBlocks",
     WavBytes(11025, 1000, Ramp(1000, 0x80)),
     {0x416, 0x3E8, 8, kRate11025, 0x3F0},
     11025},
    {"Rate48000", WavBytes(48000, 3, Hex("80 00 FF")), {0x31, 0x3, 8, kRate44100, 0xB}, 44100},
    // Offset 40 holds "ta" and the low half of the data size 5: 0x00056174.
    {"LongerHeader", ExtendedHeaderWav(), {0x561A2, 0x56174, 8, kRate11025, 0x5617C}, 0},
    {"TrailingChunk", TrailingChunkWav(), {0x32, 0x4, 8, kRate11025, 0xC}, 0},
    {"Stereo16Bit", StereoSixteenBitWav(), {0x36, 0x8, 8, kRate22050, 0x10}, 22050},
};

class Conversion : public ScratchDir, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversion, Bytes) {
  const ConversionCase& c = GetParam();
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), c.source));

  ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);

  const Bytes file = ReadFileBytes(Path("out.aiff"));
  EXPECT_EQ(file, Concat(zaiff_model::HeaderBytes(c.header), ExpectedSamples(c.source)));
  EXPECT_EQ(ReadFileBytes(Path("in.wav")), c.source);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
  if (c.sndfileRate != 0)
    ExpectSndfileReads(Path("out.aiff"), c.sndfileRate,
                       Bytes(c.source.begin() + 44, c.source.end()));
}

INSTANTIATE_TEST_SUITE_P(Wav, Conversion, ::testing::ValuesIn(kConversionCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Wave2AiffFiles : public ScratchDir {};

// The first 250 bytes as written out by hand, so the expectation does not
// share its arithmetic with the converter.
TEST_F(Wave2AiffFiles, TopBitInverted) {
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(22050, 0x12345, Ramp(250))));
  ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);
  const Bytes file = ReadFileBytes(Path("out.aiff"));
  ASSERT_EQ(file.size(), 304u);
  EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 62), Hex("80 81 82 83 84 85 86 87"));
  EXPECT_EQ(Bytes(file.begin() + 54 + 126, file.begin() + 54 + 130), Hex("FE FF 00 01"));
  EXPECT_EQ(Bytes(file.end() - 2, file.end()), Hex("78 79"));
}

// Sources far larger than any internal buffer come through whole, and the
// declared rate survives for each of the three that can be declared.
TEST_F(Wave2AiffFiles, LargeReadBackAtRates) {
  for (const uint32_t rate : {11025u, 22050u, 44100u}) {
    SCOPED_TRACE(rate);
    Bytes samples(1300007);  // beyond the largest buffer twice, and no multiple of a page
    uint32_t x = rate;
    for (auto& b : samples) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(rate, samples.size(), samples)));
    ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);
    const Bytes file = ReadFileBytes(Path("out.aiff"));
    ASSERT_EQ(file.size(), 54 + samples.size());
    EXPECT_EQ(Bytes(file.begin() + 54, file.end()), Flipped(samples));
    ExpectSndfileReads(Path("out.aiff"), static_cast<int>(rate), samples);
  }
}

// A source whose length cannot be told beforehand (a pipe) is still read to
// its end, in as many reads as its writer makes it take.
TEST_F(Wave2AiffFiles, PipeReadToTheEnd) {
  const Bytes samples = Ramp(700001, 9);
  const Bytes wav = WavBytes(11025, samples.size(), samples);
  ASSERT_EQ(mkfifo(Path("in.wav").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(Path("in.wav").c_str(), O_WRONLY);
    if (fd < 0) return;
    // Pieces of odd sizes, so the reads come back short and unaligned.
    for (size_t at = 0; at < wav.size();) {
      const size_t n = std::min<size_t>(wav.size() - at, 40009);
      const ssize_t put = write(fd, wav.data() + at, n);
      if (put <= 0) break;
      at += static_cast<size_t>(put);
    }
    close(fd);
  });
  const int32_t result = Convert(Path("in.wav"), Path("out.aiff"));
  writer.join();
  ASSERT_EQ(result, AIFF_OK);
  const Bytes file = ReadFileBytes(Path("out.aiff"));
  ASSERT_EQ(file.size(), 54 + samples.size());
  EXPECT_EQ(Bytes(file.begin() + 54, file.end()), Flipped(samples));
}

// Converting again over an earlier result replaces it whole, shorter or not.
TEST_F(Wave2AiffFiles, ReplacesLongerResult) {
  ASSERT_TRUE(WriteFileBytes(Path("long.wav"), WavBytes(11025, 5000, Ramp(5000))));
  ASSERT_TRUE(WriteFileBytes(Path("short.wav"), WavBytes(22050, 3, Hex("01 02 03"))));
  ASSERT_EQ(Convert(Path("long.wav"), Path("out.aiff")), AIFF_OK);
  ASSERT_EQ(Convert(Path("short.wav"), Path("out.aiff")), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Path("out.aiff")).size(), 57u);
  ExpectSndfileReads(Path("out.aiff"), 22050, Hex("01 02 03"));
}

std::string RunAndCapture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p)) out += line;
    if (pclose(p) != 0) ADD_FAILURE() << command << " failed:\n" << out;
  }
  return out;
}

TEST_F(Wave2AiffFiles, SoxReadsTheResult) {
  if (std::system("command -v soxi >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(22050, 1000, Ramp(1000))));
  ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);

  const std::string quoted = "'" + Path("out.aiff") + "'";
  EXPECT_EQ(RunAndCapture("soxi -t " + quoted), "aiff\n");
  EXPECT_EQ(RunAndCapture("soxi -r " + quoted), "22050\n");
  EXPECT_EQ(RunAndCapture("soxi -c " + quoted), "1\n");
  EXPECT_EQ(RunAndCapture("soxi -b " + quoted), "8\n");
  EXPECT_EQ(RunAndCapture("soxi -s " + quoted), "1000\n");
  EXPECT_EQ(RunAndCapture("soxi -e " + quoted), "Signed Integer PCM\n");
  // sox decodes the samples back to the unsigned bytes of the source.
  const std::string raw = Path("back.u8");
  RunAndCapture("sox " + quoted + " -t raw -e unsigned-integer -b 8 '" + raw + "'");
  EXPECT_EQ(ReadFileBytes(raw), Ramp(1000));
}

}  // namespace
}  // namespace zaiff_test
