// SPDX-License-Identifier: MIT
// zorvane-aiff convert's reduction to 8 bits as a user asks for it: digital
// silence kept silent with and without the resampler, --normalize and
// --gain on sources sox and espeak-ng make, the shaped dither near full
// scale, the quiet source's note, info --levels, and the options' errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "cli_support.h"

namespace zaiff_cli_test {
namespace {

using ::testing::HasSubstr;
using zaiff_test::ReadFileBytes;

class Reduction : public CliTool {
 protected:
  // The samples of convert's result for args, which must succeed; *err gets
  // what it said.
  std::vector<int> Convert(std::vector<std::string> args, std::string* err = nullptr) {
    args.insert(args.begin(), "convert");
    args.push_back(Path("out.aiff"));
    const CliResult run = Cli(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (err) *err = run.err;
    const Aiff aiff = ReadAiff(ReadFileBytes(Path("out.aiff")));
    EXPECT_TRUE(aiff.valid);
    return aiff.samples;
  }
};

int Peak(const std::vector<int>& x) {
  int most = 0;
  for (int v : x) most = std::max(most, std::abs(v));
  return most;
}

double RmsDb(const std::vector<int>& x) {
  double power = 0;
  for (int v : x) power += static_cast<double>(v) * v;
  return 10 * std::log10(power / static_cast<double>(x.size()) / (128.0 * 128.0));
}

// 0.4 s of a 1 kHz tone, a second of digital zeros, the tone again: the
// second comes out as exact zeros, all of it when the rate is kept, and from
// where the resampler's ringing of the tone has died out when it is not
// (within 3 ms of its edges, 6 ms going down to 11,025 Hz); with either
// dither.
TEST_F(Reduction, SilenceBetweenTones) {
  struct Case {
    const char* what;
    unsigned rate, channels;
    std::vector<std::string> args;
    unsigned target;
    double edgeMs;
  };
  const Case cases[] = {
      {"as its rate", 44100, 1, {}, 44100, 0},
      {"stereo, shaped", 44100, 2, {"--dither=shaped"}, 44100, 0},
      {"48000 down", 48000, 1, {}, 44100, 3},
      {"22050 up, shaped", 22050, 2, {"-r", "44100", "--dither=shaped"}, 44100, 3},
      {"48000 to 11025", 48000, 1, {"-r", "11025"}, 11025, 6},
      {"11025 as it is", 11025, 1, {}, 11025, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string format =
        "-r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16";
    Shell("sox -D -n " + format + " tone.wav synth 0.4 sine 1000 vol 0.5 && sox -D -n " + format +
          " zero.wav trim 0 1 && sox -D tone.wav zero.wav tone.wav gap.wav");
    std::vector<std::string> args = c.args;
    args.push_back(Path("gap.wav"));
    const std::vector<int> out = Convert(args);
    const size_t tone = c.target * 2 / 5;
    ASSERT_EQ(out.size(), 2 * tone + c.target);
    const size_t edge = static_cast<size_t>(c.edgeMs * c.target / 1000);
    size_t loud = 0;
    for (size_t i = tone + edge; i < tone + c.target - edge; ++i) loud += out[i] != 0;
    EXPECT_EQ(loud, 0u);
    // The tones are kept right up to the silence.
    if (c.edgeMs == 0) {
      EXPECT_NE(out[tone - 1], 0);
      EXPECT_NE(out[tone + c.target + 1], 0);  // (the tone begins at a zero)
    }
    EXPECT_GT(Peak(std::vector<int>(out.begin(), out.begin() + tone)), 50);
  }
}

// Speech whose peak is -40 dBFS uses about 5 of the 256 levels as it is;
// normalised, the peak goes to the top of the range with nothing clipped,
// read from a file or from a pipe (kept in a file and read twice), and
// --normalize=DB puts it DB below full scale.
TEST_F(Reduction, NormalizeQuietSpeech) {
  Shell(
      "espeak-ng -w speech.wav 'the quick brown fox jumps over the lazy dog, twice' && "
      "sox -D speech.wav -b 16 quiet.wav gain -n -40");
  std::string err;
  const std::vector<int> asItIs = Convert({Path("quiet.wav")}, &err);
  EXPECT_THAT(err, HasSubstr("peak -40.0 dBFS: --normalize would gain +39.9 dB"));
  EXPECT_LE(Peak(asItIs), 2);

  struct Case {
    const char* option;
    bool fromPipe;
    int lowestPeak, highestPeak;  // of the result, in steps
  };
  const Case cases[] = {
      {"--normalize", false, 124, 127},     {"--normalize", true, 124, 127},
      {"--normalize=3", false, 86, 95},     {"--normalize=-6", false, 60, 68},
      {"--normalize=0.5", false, 116, 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.fromPipe ? " from a pipe" : ""));
    std::vector<int> out;
    if (c.fromPipe) {
      Shell("\"$CLI\" convert " + std::string(c.option) + " - piped.aiff < quiet.wav 2> piped.err");
      const Aiff aiff = ReadAiff(ReadFileBytes(Path("piped.aiff")));
      ASSERT_TRUE(aiff.valid);
      out = aiff.samples;
      err = ReadText(Path("piped.err"));
    } else {
      out = Convert({c.option, Path("quiet.wav")}, &err);
    }
    EXPECT_THAT(err, HasSubstr("normalised: +"));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("clipped")));
    EXPECT_GE(Peak(out), c.lowestPeak);
    EXPECT_LE(Peak(out), c.highestPeak);
    if (std::string(c.option) == "--normalize") {
      EXPECT_GE(std::set<int>(out.begin(), out.end()).size(), 190u);
    }
  }
}

// A float source of nothing but the last bits of noise (-600 dBFS) is
// raised by no more than 120 dB, where it is still silence, instead of to
// full scale (or past what single precision holds).
TEST_F(Reduction, NormalizeGainCapped) {
  Shell(
      "ffmpeg -nostdin -loglevel error -f lavfi -i 'aevalsrc=1e-30*sin(2*PI*440*t):d=0.5:s=22050' "
      "-c:a pcm_f32le tiny.wav");
  std::string err;
  const std::vector<int> out = Convert({"--normalize", Path("tiny.wav")}, &err);
  EXPECT_THAT(err, HasSubstr("normalised: +120.0 dB"));
  EXPECT_EQ(Peak(out), 0);
}

// A fixed gain moves the level by as much, takes even the library's own
// input through the reduction, and clips what it takes past full scale.
TEST_F(Reduction, GainScalesLevel) {
  Shell(
      "sox -D -n -r 22050 -b 16 tone.wav synth 1 sine 440 vol -20dB && "
      "sox -D -n -r 11025 -b 8 -e unsigned canonical.wav synth 1 sine 440 vol -6dB");
  const double level = RmsDb(Convert({Path("tone.wav")}));
  for (const char* gain : {"6", "-6", "+12.5"}) {
    SCOPED_TRACE(gain);
    std::string err;
    const double changed = RmsDb(Convert({std::string("--gain=") + gain, Path("tone.wav")}, &err));
    EXPECT_NEAR(changed - level, std::atof(gain), 0.3);
    EXPECT_THAT(err, HasSubstr("gain "));
  }
  std::string err;
  const std::vector<int> canonical = Convert({"--gain=-6", Path("canonical.wav")}, &err);
  EXPECT_THAT(err, HasSubstr("11025 Hz mono 8-bit (gain -6.0 dB, dithered)"));
  EXPECT_NEAR(Peak(canonical), 32, 2);
  Convert({"--gain=26", Path("tone.wav")}, &err);
  EXPECT_THAT(err, ::testing::ContainsRegex("[0-9]+ samples clipped"));
}

// Three seconds of a -1 dBFS sine: shaped at 44,100 Hz with no sample
// clipped (the shaped error is limited near full scale), and TPDF at the
// rates with no shaper, which the note says.
TEST_F(Reduction, ShapedNotClippedAtTop) {
  for (unsigned rate : {44100u, 22050u}) {
    SCOPED_TRACE(rate);
    Shell("sox -D -n -r " + std::to_string(rate) + " -b 16 loud.wav synth 3 sine 1000 vol -1dB");
    std::string err;
    const std::vector<int> out = Convert({"--dither=shaped", Path("loud.wav")}, &err);
    EXPECT_THAT(err, ::testing::Not(HasSubstr("clipped")));
    EXPECT_THAT(err, HasSubstr(rate == 44100 ? "dithered with noise shaping)"
                                             : "dithered (no shaping below 44100 Hz))"));
    size_t atEnds = 0;
    for (int v : out) atEnds += v == 127 || v == -128;
    EXPECT_EQ(atEnds, 0u);
  }
}

// info --levels: what the conversion would see after the mix and the
// resampler, as text and JSON, of a file and of a pipe.
TEST_F(Reduction, InfoLevels) {
  Shell(
      "sox -D -n -r 48000 -c 2 -b 16 quiet.wav synth 1 sine 1000 vol -40dB && "
      "sox -D -n -r 22050 -b 16 silent.wav trim 0 0.5");
  const CliResult text = Cli({"info", "--levels", Path("quiet.wav")});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("peak: -40.0 dBFS (after the mix and the resampler to 44100 Hz)\n"
                                  "RMS: -43.0 dBFS\nclipped by convert: 0 samples\n"
                                  "--normalize would gain: +39.9 dB\n"));
  Shell("\"$CLI\" info --levels - < quiet.wav > piped.txt");
  EXPECT_THAT(ReadText(Path("piped.txt")), HasSubstr("peak: -40.0 dBFS"));
  const CliResult json = Cli({"info", "--json", "--levels", Path("quiet.wav"), Path("silent.wav")});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_THAT(json.out, ::testing::ContainsRegex(
                            "\"levels\": \\{\"peak_dbfs\": -40.0[0-9], \"rms_dbfs\": -43.0[0-9], "
                            "\"clipped\": 0, \"normalize_gain_db\": 39.8[0-9]\\}\\}"));
  EXPECT_THAT(json.out, HasSubstr("\"levels\": {\"peak_dbfs\": null, \"rms_dbfs\": null, "
                                  "\"clipped\": 0, \"normalize_gain_db\": null}}"));
  EXPECT_THAT(Cli({"info", "--json", Path("quiet.wav")}).out, Not(HasSubstr("levels")));
  // A full-scale square clips in a conversion of 16 bits, not in the copy of 8.
  const std::string square =
      "ffmpeg -nostdin -loglevel error -f lavfi -i "
      "aevalsrc='if(lt(mod(t*100\\,1)\\,0.5)\\,1\\,-1)':d=0.2:s=11025 -c:a ";
  Shell(square + "pcm_u8 square8.wav && " + square + "pcm_s16le square16.wav");
  const CliResult copied = Cli({"info", "--levels", Path("square8.wav"), Path("square16.wav")});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_THAT(copied.out, ::testing::ContainsRegex("sample-exact.*\n.*\n.*\nclipped by convert: "
                                                   "0 samples\n"));
  EXPECT_THAT(copied.out, ::testing::ContainsRegex("dithered\n.*\n.*\nclipped by convert: "
                                                   "[1-9][0-9]* samples\n"));
}

TEST_F(Reduction, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--dither=white"}, "--dither needs tpdf, shaped or none, not \"white\""},
      {{"--dither="}, "--dither needs tpdf, shaped or none, not \"\""},
      {{"--gain=loud"}, "--gain needs decibels from -60.0 to +60.0, not \"loud\""},
      {{"--gain=61"}, "--gain needs decibels from -60.0 to +60.0, not \"61\""},
      {{"--gain=nan"}, "--gain needs decibels"},
      {{"--gain"}, "--gain"},
      {{"--normalize=3dB"}, "--normalize needs decibels from -60.0 to +60.0, not \"3dB\""},
      {{"--normalize", "--gain=3"}, "give one of --normalize and --gain, once"},
      {{"--normalize", "--normalize=1"}, "give one of --normalize and --gain, once"},
      {{"-f", "--dither=shaped"}, "--force converts as the library does"},
      {{"-f", "--normalize"}, "--force converts as the library does"},
  };
  Shell("sox -D -n -r 22050 -b 16 tone.wav synth 0.1 sine 440");
  for (const Case& c : cases) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(Path("tone.wav"));
    args.push_back(Path("out.aiff"));
    SCOPED_TRACE(args[1]);
    const CliResult run = Cli(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_THAT(run.err, HasSubstr("usage: zorvane-aiff convert"));
  }
}

}  // namespace
}  // namespace zaiff_cli_test
