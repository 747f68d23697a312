// SPDX-License-Identifier: MIT
// zorvane-aiff convert of sound files that are not the library's input:
// each kind that sox, ffmpeg and espeak-ng write, from files and pipes, comes
// out as the library's 54-byte 8-bit mono AIFF at the rule's rate, with its
// length kept and its sound measured; what has no sound is refused; faults
// and signals leave nothing behind.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli_support.h"

namespace zaiff_cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zaiff_test::ReadFileBytes;
using zaiff_test::WriteFileBytes;

constexpr double kPi = 3.14159265358979323846;

// The signal-to-noise ratio of samples against the best-fitting sine of
// frequency f (and a constant), leaving out the first and last tenth where
// a resampler's filter starts and ends.
double SineSnrDb(const std::vector<double>& x, double rate, double f) {
  const size_t from = x.size() / 10, to = x.size() - x.size() / 10;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, mean = 0;
  for (size_t i = from; i < to; ++i) mean += x[i];
  mean /= static_cast<double>(to - from);
  for (size_t i = from; i < to; ++i) {
    const double s = std::sin(2 * kPi * f * i / rate), c = std::cos(2 * kPi * f * i / rate);
    ss += s * s, cc += c * c, sc += s * c, xs += (x[i] - mean) * s, xc += (x[i] - mean) * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    const double fit = a * std::sin(2 * kPi * f * i / rate) + b * std::cos(2 * kPi * f * i / rate);
    signal += fit * fit;
    noise += (x[i] - mean - fit) * (x[i] - mean - fit);
  }
  return 10 * std::log10(signal / noise);
}

std::vector<double> AsDoubles(const std::vector<int>& samples) {
  return std::vector<double>(samples.begin(), samples.end());
}

// The level of samples (full scale 128) in dB against a full-scale sine,
// leaving out the first and last tenth.
double LevelDbfs(const std::vector<int>& x) {
  double power = 0;
  const size_t from = x.size() / 10, to = x.size() - x.size() / 10;
  for (size_t i = from; i < to; ++i) power += static_cast<double>(x[i]) * x[i];
  power /= static_cast<double>(to - from);
  return 10 * std::log10(power / (128.0 * 128.0 / 2));
}

class Transcode : public CliTool {
 protected:
  // Runs command in the scratch directory with $OUT naming name's path.
  std::string Make(const std::string& name, const std::string& command) {
    Shell("OUT='" + Path(name) + "'; " + command);
    return Path(name);
  }
};

// "%sRATE" in command becomes ffmpeg's input of 1 s of a 1 kHz sine at
// -3 dBFS at that rate.
std::string WithTone(std::string command) {
  const size_t at = command.find("%s");
  if (at == std::string::npos) return command;
  const size_t end = command.find_first_not_of("0123456789", at + 2);
  const std::string rate = command.substr(at + 2, end - at - 2);
  return command.replace(at, end - at,
                         "-f lavfi -i 'aevalsrc=0.7079*sin(2*PI*1000*t):d=1:s=" + rate + "'");
}
#define FF "ffmpeg -nostdin -loglevel error "

struct KindCase {
  const char* name;  // with the extension the file gets
  const char* command;
  uint32_t sourceRate;
  uint32_t rate;     // the rule's
  bool lossy;        // its length may differ by the encoder's padding
  bool stdinPipe;    // command writes to stdout, which is piped into convert -
  const char* said;  // a fragment of the line that tells what was done
};

// Every kind of source users bring, from a file or through a pipe: the
// fixed form, the rule's rate, the length, and a clean 1 kHz tone in it.
TEST_F(Transcode, EveryKindToAiff) {
  const KindCase cases[] = {
      {"s16-stereo-48k.wav", FF "%s48000 -ac 2 -c:a pcm_s16le \"$OUT\"", 48000, 44100, false, false,
       "48000 Hz stereo 16-bit → 44100 Hz mono 8-bit (mixed, resampled, dithered)"},
      {"s24-extensible.wav", FF "%s44100 -c:a pcm_s24le \"$OUT\"", 44100, 44100, false, false,
       "44100 Hz mono 24-bit → 44100 Hz mono 8-bit (dithered)"},
      {"s32.wav", FF "%s22050 -c:a pcm_s32le \"$OUT\"", 22050, 22050, false, false, "32-bit"},
      {"f32.wav", FF "%s48000 -c:a pcm_f32le \"$OUT\"", 48000, 44100, false, false, "32-bit float"},
      {"f64.wav", FF "%s16000 -c:a pcm_f64le \"$OUT\"", 16000, 22050, false, false, "64-bit float"},
      {"u8-list-8k.wav", FF "%s8000 -c:a pcm_u8 \"$OUT\"", 8000, 11025, false, false,
       "8000 Hz mono 8-bit → 11025 Hz"},
      {"ulaw-8k.wav", "sox -n -r 8000 -e u-law \"$OUT\" synth 1 sine 1000 vol 0.7", 8000, 11025,
       false, false, "mu-law"},
      {"rf64.wav", FF "%s48000 -c:a pcm_s16le -rf64 always \"$OUT\"", 48000, 44100, false, false,
       "16-bit"},
      {"w64.w64", FF "%s48000 \"$OUT\"", 48000, 44100, false, false, "16-bit"},
      {"be.aiff", FF "%s48000 -ac 2 \"$OUT\"", 48000, 44100, false, false, "stereo 16-bit"},
      {"sox.aifc", "sox -n -r 22050 -c 2 -b 16 -t aifc \"$OUT\" synth 1 sine 1000 vol 0.7", 22050,
       22050, false, false, "(mixed, dithered)"},
      {"lossless.flac", FF "%s48000 -ac 2 \"$OUT\"", 48000, 44100, false, false, "stereo 24-bit"},
      {"vorbis.ogg", FF "%s44100 -c:a libvorbis \"$OUT\"", 44100, 44100, true, false, "Vorbis"},
      {"voice.opus", FF "%s48000 -c:a libopus \"$OUT\"", 48000, 44100, true, false, "Opus"},
      {"song.mp3", FF "%s44100 -c:a libmp3lame \"$OUT\"", 44100, 44100, true, false, "MP3"},
      {"apple.caf", FF "%s48000 \"$OUT\"", 48000, 44100, false, false, "16-bit"},
      {"sun.au", FF "%s11025 \"$OUT\"", 11025, 11025, false, false, "16-bit"},
      {"ffmpeg-pipe", FF "%s48000 -ac 2 -f wav -", 48000, 44100, false, true,
       "standard input: 48000 Hz stereo 16-bit"},
      {"flac-pipe", FF "%s48000 -f flac -", 48000, 44100, false, true, "standard input: 48000"},
      {"sox-pipe", "sox -n -r 16000 -b 16 -t wav - synth 1 sine 1000 vol 0.7", 16000, 22050, false,
       true, "standard input: 16000 Hz mono 16-bit → 22050 Hz"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string command = WithTone(c.command);
    const std::string destination = Path(std::string(c.name) + ".aiff");
    CliResult run;
    if (c.stdinPipe) {
      Make(c.name, command + " > \"$OUT\"");
      // Through a real pipe, as the user's shell gives it.
      const int status =
          ShellStatus(command + " | \"$CLI\" convert - '" + destination + "' 2> err.txt");
      run.exitCode = status;
      run.err = ReadText(Path("err.txt"));
    } else {
      run = Cli({"convert", Make(c.name, command), destination});
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;

    const Aiff aiff = ReadAiff(ReadFileBytes(destination));
    ASSERT_TRUE(aiff.valid);
    EXPECT_EQ(aiff.rate, c.rate);
    const double expected = c.rate;  // one second
    const double slack = c.lossy ? 0.03 * expected : 2;
    EXPECT_NEAR(static_cast<double>(aiff.samples.size()), expected, slack);
    EXPECT_GE(SineSnrDb(AsDoubles(aiff.samples), c.rate, 1000), c.lossy ? 25 : 38);
  }
}

// espeak-ng writes its WAV to a pipe with a size field it cannot fill in;
// its speech must come through whole, as its own file of it does.
TEST_F(Transcode, PipeAsLongAsFile) {
  Shell("espeak-ng --stdout 'hello, this is a test' > speech.wav");
  Shell("espeak-ng --stdout 'hello, this is a test' | \"$CLI\" convert - piped.aiff 2> err.txt");
  EXPECT_THAT(ReadText(Path("err.txt")),
              HasSubstr("standard input: 22050 Hz mono 16-bit → 22050 Hz mono 8-bit (dithered)"));
  const CliResult file = Cli({"convert", "-q", Path("speech.wav"), Path("file.aiff")});
  ASSERT_EQ(file.exitCode, 0);
  EXPECT_EQ(file.err, "");
  const Aiff piped = ReadAiff(ReadFileBytes(Path("piped.aiff")));
  const Aiff whole = ReadAiff(ReadFileBytes(Path("file.aiff")));
  ASSERT_TRUE(piped.valid && whole.valid);
  EXPECT_EQ(piped.rate, 22050);
  EXPECT_GT(piped.samples.size(), 22050u / 2);
  EXPECT_EQ(piped.samples, whole.samples);
  // And to standard output, through a pipe both ways.
  Shell("espeak-ng --stdout 'hello, this is a test' | \"$CLI\" convert -q - - | cat > both.aiff");
  EXPECT_EQ(ReadFileBytes(Path("both.aiff")), ReadFileBytes(Path("file.aiff")));
}

// A WAV streamed with 0 in its sizes, or sizes past its end, is read to the end.
TEST_F(Transcode, SizeFieldsDontCut) {
  const std::string stream = FF "-f lavfi -i sine=f=1000:d=1:sample_rate=22050 -f wav -";
  Make("open.wav", stream + " > \"$OUT\"");
  const Bytes open = ReadFileBytes(Path("open.wav"));
  const size_t data = std::string(open.begin(), open.end()).find("data");
  ASSERT_NE(data, std::string::npos);
  struct {
    const char* name;
    uint32_t riff, data;
  } cases[] = {
      {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFF}, {"zero", 0, 0}, {"past", 0x7FFFF000, 0x7FFFF000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = open;
    for (int i = 0; i < 4; ++i) {
      b[4 + i] = static_cast<uint8_t>(c.riff >> (8 * i));
      b[data + 4 + i] = static_cast<uint8_t>(c.data >> (8 * i));
    }
    const std::string source = Path(std::string(c.name) + ".wav");
    ASSERT_TRUE(WriteFileBytes(source, b));
    const CliResult run = Cli({"convert", "-q", source, source + ".aiff"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Aiff aiff = ReadAiff(ReadFileBytes(source + ".aiff"));
    ASSERT_TRUE(aiff.valid);
    EXPECT_EQ(aiff.samples.size(), 22050u);
  }
}

// A -3 dBFS 1 kHz sine from 16-bit keeps 40 dB of SNR, no worse than sox's
// own 8-bit conversion by more than 1 dB; --no-dither rounds instead.
TEST_F(Transcode, SineKeepsSnr) {
  Shell(FF
        "-f lavfi -i 'aevalsrc=0.7079*sin(2*PI*1000*t)|0.7079*sin(2*PI*1000*t):d=2:s=48000' "
        "-c:a pcm_s16le "
        "tone.wav");
  Shell("sox tone.wav -r 44100 -c 1 -b 8 -e signed -t raw sox.raw");
  const Bytes raw = ReadFileBytes(Path("sox.raw"));
  std::vector<int> soxSamples;
  for (uint8_t v : raw) soxSamples.push_back(static_cast<int8_t>(v));
  const double sox = SineSnrDb(AsDoubles(soxSamples), 44100, 1000);

  for (const char* dither : {"", "--no-dither"}) {
    SCOPED_TRACE(dither);
    std::vector<std::string> args{"convert", Path("tone.wav"), Path("tone.aiff")};
    if (*dither) args.insert(args.begin() + 1, dither);
    const CliResult run = Cli(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(*dither ? "(mixed, resampled, rounded)" : "dithered)"));
    const Aiff aiff = ReadAiff(ReadFileBytes(Path("tone.aiff")));
    ASSERT_TRUE(aiff.valid);
    const double ours = SineSnrDb(AsDoubles(aiff.samples), 44100, 1000);
    EXPECT_GE(ours, 40.0);
    EXPECT_GE(ours, sox - 1.0) << "sox: " << sox;
  }
}

// A 9 kHz tone has no place below 5.5 kHz: at 11025 Hz nothing of it is left.
TEST_F(Transcode, HighToneNotAliased) {
  Shell(FF "-f lavfi -i 'aevalsrc=0.7079*sin(2*PI*9000*t):d=1:s=44100' -c:a pcm_s16le high.wav");
  const CliResult run = Cli({"convert", "-r", "11025", Path("high.wav"), Path("high.aiff")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Aiff aiff = ReadAiff(ReadFileBytes(Path("high.aiff")));
  ASSERT_TRUE(aiff.valid);
  EXPECT_EQ(aiff.rate, 11025);
  EXPECT_LT(LevelDbfs(aiff.samples), -40.0);
}

// 8-bit mono at the target rate in another container: every sample as it
// was; a canonical source at its own rate stays the library's conversion.
TEST_F(Transcode, EightBitMonoCopied) {
  Shell(FF "-f lavfi -i sine=f=440:d=0.5:sample_rate=11025 -c:a pcm_u8 list.wav");
  const Bytes source = ReadFileBytes(Path("list.wav"));
  const size_t data = std::string(source.begin(), source.end()).find("data");
  ASSERT_NE(data, std::string::npos);
  ASSERT_GT(data, 36u) << "ffmpeg wrote the plain header";
  const CliResult run = Cli({"convert", Path("list.wav"), Path("list.aiff")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("(copied sample for sample)"));
  const Aiff aiff = ReadAiff(ReadFileBytes(Path("list.aiff")));
  ASSERT_TRUE(aiff.valid);
  std::vector<int> expected;
  const size_t size = source[data + 4] | source[data + 5] << 8 | source[data + 6] << 16;
  ASSERT_LE(data + 8 + size, source.size());
  for (size_t i = data + 8; i < data + 8 + size; ++i) expected.push_back(int{source[i]} - 128);
  EXPECT_EQ(aiff.samples, expected);

  Wav plain;
  plain.rate = 22050;
  ASSERT_TRUE(WriteFileBytes(Path("plain.wav"), plain.Build()));
  for (const std::vector<std::string>& rate : {std::vector<std::string>{}, {"-r", "22050"}}) {
    std::vector<std::string> args{"convert", Path("plain.wav"), Path("plain.aiff")};
    args.insert(args.begin() + 1, rate.begin(), rate.end());
    const CliResult same = Cli(args);
    EXPECT_EQ(same.exitCode, 0);
    EXPECT_EQ(same.err, "");
    EXPECT_EQ(ReadFileBytes(Path("plain.aiff")), LibraryConversion(Path("plain.wav")));
  }
  const CliResult other = Cli({"convert", "-r", "44100", Path("plain.wav"), Path("up.aiff")});
  EXPECT_EQ(other.exitCode, 0);
  EXPECT_THAT(other.err,
              HasSubstr("22050 Hz mono 8-bit → 44100 Hz mono 8-bit (resampled, dithered)"));
  EXPECT_EQ(ReadAiff(ReadFileBytes(Path("up.aiff"))).samples.size(), 2000u);
}

TEST_F(Transcode, RateOptionThreeOnly) {
  Shell(FF "-f lavfi -i sine=f=440:d=0.2:sample_rate=48000 a.wav");
  for (const char* rate : {"11025", "22050", "44100"}) {
    const CliResult run = Cli({"convert", "-q", std::string("--rate=") + rate, Path("a.wav"),
                               Path(std::string(rate) + ".aiff")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAiff(ReadFileBytes(Path(std::string(rate) + ".aiff"))).rate, std::stod(rate));
  }
  for (const char* bad : {"8000", "48000", "", "44100x", "-1", "11025.0"}) {
    SCOPED_TRACE(bad);
    const CliResult usage = Cli({"convert", "-r", bad, Path("a.wav"), Path("bad.aiff")});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_THAT(usage.err, HasSubstr("-r needs a rate of 11025, 22050 or 44100"));
    EXPECT_FALSE(fs::exists(Path("bad.aiff")));
  }
  const CliResult forced = Cli({"convert", "-f", "-r", "11025", Path("a.wav"), Path("bad.aiff")});
  EXPECT_EQ(forced.exitCode, 2);
  EXPECT_FALSE(fs::exists(Path("bad.aiff")));
}

// What holds no sound is refused for what it seems to be, and its
// destination left as it was.
TEST_F(Transcode, NotSoundRefused) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* said;
  } cases[] = {
      {"notes.wav", {'h', 'i', '\n'}, "not a sound file: it seems to be text"},
      {"empty.wav", {}, "not a sound file: it seems to be an empty file"},
      {"picture.wav", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}, "a PNG image"},
      {"archive.flac", {'P', 'K', 3, 4, 20, 0, 0, 0}, "a ZIP archive"},
      {"noise.mp3", {0xde, 0x01, 0x00, 0xfe, 0x07}, "(it starts with de 01 00 fe)"},
      // A character cut by the fourth byte is no printable start.
      {"cut.ogg", {'R', 0xe2, 0x82, 0x00, 0x01}, "(it starts with 52 e2 82 00)"},
      {"magic.wv", {'w', 'v', 'p', 'k', 0x01, 0x00}, "(it starts with \"wvpk\")"},
  };
  const Bytes old{'o', 'l', 'd'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(Path(c.name), c.bytes));
    ASSERT_TRUE(WriteFileBytes(Path("out.aiff"), old));
    const CliResult run = Cli({"convert", "-q", Path(c.name), Path("out.aiff")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, StartsWith("zorvane-aiff: " + Path(c.name) + ": refused: "));
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_EQ(ReadFileBytes(Path("out.aiff")), old);
  }
}

// Samples past full scale are clipped and counted once per file; -q says nothing.
TEST_F(Transcode, ClipsCountedOnce) {
  Shell(FF "-f lavfi -i 'aevalsrc=2*sin(2*PI*100*t):d=0.1:s=11025' -c:a pcm_f32le loud.wav");
  const CliResult run = Cli({"convert", Path("loud.wav"), Path("loud.aiff")});
  ASSERT_EQ(run.exitCode, 0);
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("zorvane-aiff: warning: .*loud.wav: [0-9]+ samples "
                                                "clipped at the ends of the 8-bit range"));
  const Aiff aiff = ReadAiff(ReadFileBytes(Path("loud.aiff")));
  ASSERT_TRUE(aiff.valid);
  size_t atEnds = 0;
  for (int v : aiff.samples) atEnds += v == 127 || v == -128;
  // Each clipped sample is at an end; a few more may reach one unclipped.
  const size_t clipped = std::stoul(lines[1].substr(lines[1].rfind(": ") + 2));
  EXPECT_LE(clipped, atEnds);
  EXPECT_GT(clipped, atEnds * 9 / 10);
  EXPECT_EQ(Cli({"convert", "-q", Path("loud.wav"), Path("loud.aiff")}).err, "");
}

// A batch of any extensions: .aiff names, the order and summary of a
// sequential batch whatever the jobs, and the same files.
TEST_F(Transcode, ParallelAsSequence) {
  ASSERT_TRUE(fs::create_directory(Path("one")));
  ASSERT_TRUE(fs::create_directory(Path("many")));
  std::vector<std::string> sources;
  const char* kinds[] = {"flac", "wav", "ogg", "au", "txt"};
  for (int i = 0; i < 15; ++i) {
    const std::string name = Path("s" + std::to_string(i) + "." + kinds[i % 5]);
    sources.push_back(name);
    if (i % 5 == 4) {
      ASSERT_TRUE(WriteFileBytes(name, Bytes{'n', 'o', '\n'}));
    } else {
      Shell(FF "-f lavfi -i sine=f=" + std::to_string(300 + 50 * i) + ":d=0.3:sample_rate=48000 '" +
            name + "'");
    }
  }
  auto run = [&](const std::string& dir, const char* jobs) {
    std::vector<std::string> args{"convert", "-j", jobs, "-o", Path(dir)};
    args.insert(args.end(), sources.begin(), sources.end());
    return Cli(args);
  };
  const CliResult one = run("one", "1");
  EXPECT_EQ(one.exitCode, 1);
  EXPECT_THAT(one.err, HasSubstr("zorvane-aiff: 12 converted, 3 refused, 0 failed\n"));
  const CliResult many = run("many", "8");
  EXPECT_EQ(many.exitCode, 1);
  EXPECT_EQ(many.err, one.err);
  for (int i = 0; i < 15; ++i) {
    const std::string name = "s" + std::to_string(i) + ".aiff";
    EXPECT_EQ(fs::exists(Path("one/" + name)), i % 5 != 4) << name;
    if (i % 5 != 4) {
      EXPECT_EQ(ReadFileBytes(Path("many/" + name)), ReadFileBytes(Path("one/" + name)));
    }
  }
}

// info foretells what convert does with each kind of file, in text and in
// JSON, and shows what the decoder reads in a file that is neither WAV nor
// AIFF; convert then does what it said.
TEST_F(Transcode, InfoTellsPlan) {
  ASSERT_TRUE(WriteFileBytes(Path("canonical.wav"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("notes.txt"), Bytes{'h', 'i', '\n'}));
  Shell(FF "-f lavfi -i sine=f=1000:d=1:sample_rate=48000 -ac 2 -c:a pcm_s16le s16-48k.wav");
  Shell(FF "-f lavfi -i sine=f=1000:d=1:sample_rate=22050 -c:a flac song.flac");
  Shell(FF "-f lavfi -i sine=f=1000:d=1:sample_rate=44100 -c:a libmp3lame song.mp3");
  Shell(FF "-f lavfi -i sine=f=440:d=0.5:sample_rate=11025 -c:a pcm_u8 list.wav");
  const struct {
    const char* name;
    std::vector<const char*> text;  // lines info prints
    const char* json;  // type, format, bits, frames, state, convert, convert_rate, convert_text
    int exitCode;
  } cases[] = {
      {"canonical.wav",
       {"type: WAV", "frames: 1000", "convert: converted as it is (byte-exact)"},
       "WAV|PCM|8|1000|finished|byte-exact|11025|converted as it is (byte-exact)",
       0},
      {"s16-48k.wav",
       {"channels: 2", "bits per sample: 16",
        "convert: transcoded: 48000 → 44100 Hz, 2 → 1 channels, 16 → 8 bits, dithered"},
       "WAV|PCM|16|48000|finished|transcoded|44100|transcoded: 48000 → 44100 Hz, 2 → 1 channels, "
       "16 → 8 bits, dithered",
       0},
      {"song.flac",
       {"type: FLAC", "format: PCM", "channels: 1", "bits per sample: 16", "sample rate: 22050 Hz",
        "frames: 22050", "duration: 1.000 s", "convert: transcoded: 16 → 8 bits, dithered"},
       "FLAC|PCM|16|22050|finished|transcoded|22050|transcoded: 16 → 8 bits, dithered",
       0},
      {"song.mp3",
       {"type: MPEG", "format: MP3", "sample rate: 44100 Hz",
        "convert: transcoded: MP3 → 8 bits, dithered"},
       "MPEG|MP3|None|*|finished|transcoded|44100|transcoded: MP3 → 8 bits, dithered",
       0},
      {"list.wav",
       {"chunk: \"LIST\" at offset 36, 26 bytes",
        "convert: transcoded: 8-bit samples copied as they are (sample-exact)"},
       "WAV|PCM|8|5513|finished|sample-exact|11025|transcoded: 8-bit samples copied as they are "
       "(sample-exact)",
       0},
      {"notes.txt",
       {},
       "None|None|None|None|invalid|refused|None|refused: not a sound file: it seems to be text",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult text = Cli({"info", Path(c.name)});
    EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
    const std::vector<std::string> lines = Lines(text.out);
    for (const char* line : c.text) {
      EXPECT_THAT(lines, ::testing::Contains(std::string(line))) << text.out;
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(text.out, "");
      EXPECT_EQ(text.err,
                "zorvane-aiff: " + Path(c.name) + ": not a sound file: it seems to be text\n");
    } else {
      EXPECT_EQ(lines.back(), c.text.back()) << "the plan is the last line";
    }

    // Parsed as JSON, the way a script reads it; an MP3's frame count is the
    // decoder's estimate and is only checked to be there.
    Shell("\"$CLI\" info --json '" + Path(c.name) + "' > info.json; true");
    Shell(
        "python3 -c 'import json; d = json.load(open(\"info.json\"))[0]; "
        "print(\"|\".join(str(d[k]) "
        "for k in (\"type\", \"format\", \"bits\", \"frames\", \"state\", \"convert\", "
        "\"convert_rate\", \"convert_text\")))' > fields.txt");
    std::string fields = ReadText(Path("fields.txt"));
    const std::string expected = std::string(c.json) + "\n";
    const size_t any = expected.find('*');
    if (any != std::string::npos) {
      const size_t from = fields.find('|', fields.find('|', fields.find('|') + 1) + 1) + 1;
      const size_t to = fields.find('|', from);
      EXPECT_NE(fields.substr(from, to - from), "None");
      fields.replace(from, to - from, "*");
    }
    EXPECT_EQ(fields, expected);

    // And convert does as foretold.
    const CliResult convert = Cli({"convert", Path(c.name), Path("out.aiff")});
    EXPECT_EQ(convert.exitCode, c.exitCode) << convert.err;
    if (c.exitCode != 0) continue;
    const Aiff aiff = ReadAiff(ReadFileBytes(Path("out.aiff")));
    ASSERT_TRUE(aiff.valid);
    const std::string json = c.json;
    const size_t rateAt = json.rfind('|', json.rfind('|') - 1) + 1;
    EXPECT_EQ(aiff.rate, std::stod(json.substr(rateAt)));
    EXPECT_EQ(convert.err.empty(), json.find("byte-exact") != std::string::npos) << convert.err;
  }

  // A stream is judged by what info reads of it; its frames are not guessed
  // from its first bytes.
  Shell(FF "-f lavfi -i sine=f=1000:d=10:sample_rate=48000 -ac 2 long.flac");
  Shell("cat long.flac | \"$CLI\" info - > piped.txt");
  const std::vector<std::string> piped = Lines(ReadText(Path("piped.txt")));
  EXPECT_THAT(piped, ::testing::Contains(std::string("file: -")));
  EXPECT_THAT(piped, ::testing::Contains(std::string("type: FLAC")));
  EXPECT_THAT(piped, ::testing::Contains(std::string("frames: not told by the file")));
  EXPECT_THAT(piped, ::testing::Contains(std::string(
                         "convert: transcoded: 48000 → 44100 Hz, 2 → 1 channels, 16 → 8 bits, "
                         "dithered")));
}

// Faults on the way: the cause is named, the old destination stays, and no
// temporary file is left.
TEST_F(Transcode, FaultsKeepDest) {
  Shell(FF "-f lavfi -i sine=f=440:d=10:sample_rate=48000 -ac 2 long.flac");
  const std::string destination = Path("out/long.aiff");
  const std::vector<std::string> faults = {"LD_PRELOAD=" + std::string(kFaultsPreload),
                                           "ZAIFF_FAULT_PATH=" + Path("long.flac"),
                                           "ASAN_OPTIONS=verify_asan_link_order=0"};
  struct Case {
    const char* name;
    Launch launch;
    std::string message;
  } cases[] = {
      {"read error", Launch{{"convert", Path("long.flac"), destination}, faults},
       Path("long.flac") + ": Input/output error while reading the source"},
      {"file size limit", Launch{{"convert", Path("long.flac"), destination}},
       Path("long.flac") + ": cannot write the temporary file: File too large"},
      {"temporary directory missing",
       Launch{{"convert", Path("long.flac"), destination}, {"TMPDIR=" + Path("none")}},
       Path("long.flac") + ": cannot make a temporary file in " + Path("none")},
  };
  cases[0].launch.env.push_back("ZAIFF_FAULT_EIO_AT=100000");
  cases[1].launch.inChild = [] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {200000, 200000};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("out"));
    ASSERT_TRUE(fs::create_directory(Path("out")));
    ASSERT_TRUE(WriteFileBytes(destination, Bytes{'o', 'l', 'd'}));
    const CliResult run = Cli(c.launch);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, StartsWith("zorvane-aiff: " + c.message)) << run.err;
    EXPECT_EQ(ReadFileBytes(destination), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{"long.aiff"});
  }

  const int status = ShellOnSmallFileSystem(
      200000,
      "\"$CLI\" convert long.flac small/long.aiff 2> small/err.txt; echo $? >> small/err.txt");
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_THAT(ReadText(Path("small.after/err.txt")),
              HasSubstr("small/long.aiff: cannot write: No space left on device"));
  EXPECT_FALSE(fs::exists(Path("small.after/long.aiff")));
}

// A signal while the source is being decoded: the process dies of it, and
// the old destination and the directory are as they were.
TEST_F(Transcode, SignalLeavesNothing) {
  Shell(FF "-f lavfi -i sine=f=440:d=20:sample_rate=48000 -ac 2 long.flac");
  ASSERT_TRUE(fs::create_directory(Path("out")));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(WriteFileBytes(Path("out/long.aiff"), Bytes{'o', 'l', 'd'}));
    Launch launch{
        {"convert", Path("long.flac"), Path("out/long.aiff")},
        {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + Path("long.flac"),
         "ZAIFF_FAULT_READ_DELAY_US=20000", "ASAN_OPTIONS=verify_asan_link_order=0"}};
    const pid_t pid = Start(launch);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, sig);
    const CliResult run = Finish(pid);
    EXPECT_EQ(run.signal, sig) << run.err;
    EXPECT_EQ(ReadFileBytes(Path("out/long.aiff")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{"long.aiff"});
  }
}

}  // namespace
}  // namespace zaiff_cli_test
