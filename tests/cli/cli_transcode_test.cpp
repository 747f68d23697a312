// SPDX-License-Identifier: MIT
// zorvane-aiff convert of sound files that are not the library's input:
// each kind that sox, ffmpeg and espeak-ng write, from files and pipes, comes
// out as the library's 54-byte 8-bit mono AIFF at the rule's rate, with its
// length kept and its sound measured; what has no sound is refused; faults
// and signals leave nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
using ::testing::Not;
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

  // ffmpeg's own decode of path, mixed to mono, at its own rate: its
  // frames, its level as LevelDbfs gives it, and its samples.
  struct Decoded {
    size_t frames = 0;
    double level = 0;
    std::vector<int> samples;  // at full scale 128, as the AIFF's
  };
  Decoded FfmpegDecode(const std::string& path) {
    Shell("ffmpeg -nostdin -loglevel error -y -i '" + path +
          "' -ac 1 -f s16le -c:a pcm_s16le ff.raw");
    const Bytes raw = ReadFileBytes(Path("ff.raw"));
    std::vector<int> samples;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      samples.push_back(static_cast<int16_t>(raw[i] | raw[i + 1] << 8) / 256);
    }
    const double level = samples.empty() ? 0 : LevelDbfs(samples);
    return Decoded{samples.size(), level, std::move(samples)};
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

struct CodecCase {
  const char* name;  // with the extension the file gets
  const char* command;
  uint32_t sourceRate;
  uint32_t rate;     // the rule's
  const char* said;  // a fragment of the line that tells what was done
  const char* type;  // info's "type"
};

// What only libavformat and libavcodec read: the fixed form, the rule's
// rate, as many frames as ffmpeg's own decode gives (its trimming of the
// encoder's delay and padding), and the tone at its level.
TEST_F(Transcode, OtherCodecsToAiff) {
  const CodecCase cases[] = {
      {"memo.m4a", FF "%s48000 -ac 2 -c:a aac \"$OUT\"", 48000, 44100,
       "48000 Hz stereo AAC → 44100 Hz mono 8-bit (mixed, resampled, dithered)", "MP4"},
      {"lossless.m4a", FF "%s44100 -c:a alac \"$OUT\"", 44100, 44100, "44100 Hz mono ALAC", "MP4"},
      {"alac.caf", FF "%s48000 -c:a alac \"$OUT\"", 48000, 44100, "ALAC", "CAF"},
      {"phone.3gp", FF "%s16000 -c:a aac \"$OUT\"", 16000, 22050, "16000 Hz mono AAC", "MP4"},
      {"song.wma", FF "%s44100 -c:a wmav2 \"$OUT\"", 44100, 44100, "WMA 2", "ASF"},
      {"film.ac3", FF "%s48000 -ac 2 -c:a ac3 \"$OUT\"", 48000, 44100, "stereo AC-3", "AC-3"},
      {"film.eac3", FF "%s48000 -c:a eac3 \"$OUT\"", 48000, 44100, "E-AC-3", "E-AC-3"},
      {"radio.mp2", FF "%s32000 -c:a mp2 \"$OUT\"", 32000, 44100, "MPEG layer II", "MPEG"},
      {"voice.webm", FF "%s48000 -c:a libopus \"$OUT\"", 48000, 44100, "Opus", "Matroska"},
      {"vorbis.mkv", FF "%s22050 -c:a libvorbis \"$OUT\"", 22050, 22050, "Vorbis", "Matroska"},
      // sox writes AMR-NB through the codec's reference library; ffmpeg has no encoder.
      {"memo.amr", "sox -n -r 8000 -c 1 -t amr-nb \"$OUT\" synth 1 sine 1000 vol 0.7", 8000, 11025,
       "8000 Hz mono AMR-NB", "AMR"},
      {"clip.mp4",
       FF "-f lavfi -i testsrc=d=1:s=64x48 %s44100 -shortest -c:v mpeg4 -c:a aac \"$OUT\"", 44100,
       44100, "44100 Hz mono AAC", "MP4"},
      {"clip.avi", FF "-f lavfi -i testsrc=d=1:s=64x48 %s22050 -c:v mpeg4 -c:a pcm_s16le \"$OUT\"",
       22050, 22050, "22050 Hz mono 16-bit", "AVI"},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Make(c.name, WithTone(c.command));
    const std::string destination = Path(std::string(c.name) + ".aiff");
    const CliResult run = Cli({"convert", source, destination});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    const Aiff aiff = ReadAiff(ReadFileBytes(destination));
    ASSERT_TRUE(aiff.valid);
    EXPECT_EQ(aiff.rate, c.rate);
    const Decoded ffmpeg = FfmpegDecode(source);
    EXPECT_NEAR(static_cast<double>(aiff.samples.size()),
                static_cast<double>(ffmpeg.frames) * c.rate / c.sourceRate, 2);
    EXPECT_NEAR(LevelDbfs(aiff.samples), ffmpeg.level, 0.5);
    // As clean as the codec leaves it (a speech codec's sine is not).
    const double codec = SineSnrDb(AsDoubles(ffmpeg.samples), c.sourceRate, 1000);
    EXPECT_GE(SineSnrDb(AsDoubles(aiff.samples), c.rate, 1000), std::min(25.0, codec - 2));

    const CliResult info = Cli({"info", source});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("type: " + std::string(c.type) + "\n"));
    EXPECT_THAT(info.out, HasSubstr("convert: transcoded: "));
  }
}

// Formats with no header, known by a file's name alone: converted from a
// file with every frame; raw VOX on standard input, which has no name, is
// refused for that reason.
TEST_F(Transcode, KnownByNameOnly) {
  const struct {
    const char* name;
    const char* command;
    const char* said;
  } cases[] = {
      {"prompt.gsm", "sox -n -r 8000 \"$OUT\" synth 1.5 sine 1000 vol 0.7",
       "8000 Hz mono GSM 6.10"},
      {"dialogic.vox", "sox -n -r 8000 \"$OUT\" synth 1.5 sine 1000 vol 0.7", "VOX ADPCM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Make(c.name, c.command);
    Shell("sox '" + source + "' -t raw -e signed -b 16 sox.raw");
    const double sox = static_cast<double>(ReadFileBytes(Path("sox.raw")).size() / 2);
    const CliResult run = Cli({"convert", source, Path("out.aiff")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said));
    const Aiff aiff = ReadAiff(ReadFileBytes(Path("out.aiff")));
    ASSERT_TRUE(aiff.valid);
    EXPECT_NEAR(static_cast<double>(aiff.samples.size()), sox * 11025 / 8000, 1);
    EXPECT_GE(SineSnrDb(AsDoubles(aiff.samples), 11025, 1000), 20);
  }
  // Raw GSM has frames of its own that libavformat knows on standard input.
  Shell(
      "\"$CLI\" convert -q prompt.gsm file.aiff && \"$CLI\" convert -q - piped.aiff < prompt.gsm");
  EXPECT_EQ(ReadFileBytes(Path("piped.aiff")), ReadFileBytes(Path("file.aiff")));
  fs::remove(Path("piped.aiff"));
  const int status = ShellStatus("\"$CLI\" convert - piped.aiff < dialogic.vox 2> err.txt");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(ReadText(Path("err.txt")),
              HasSubstr("a format known only by a file's name (raw GSM 6.10, .gsm) cannot be told "
                        "on standard input"));
  EXPECT_FALSE(fs::exists(Path("piped.aiff")));
}

// A source cut short converts what decodes, says on stderr what is missing,
// and counts it in a batch's summary; -q says nothing; exit 0.
TEST_F(Transcode, TruncatedKeepsWhatDecodes) {
  Shell(FF "-f lavfi -i sine=f=440:d=4:sample_rate=48000 -ac 2 whole.flac");
  Shell(FF "-f lavfi -i sine=f=440:d=4:sample_rate=44100 -c:a libmp3lame whole.mp3");
  Shell("sox -n -r 22050 -b 16 whole.wav synth 2 sine 500");
  const size_t flacBytes = ReadFileBytes(Path("whole.flac")).size();
  const struct {
    const char* name;
    const char* whole;
    size_t bytes;
    uint32_t sourceRate, rate;
    const char* said;
    const char* infoSays;
  } cases[] = {
      // libsndfile's FLAC decoder loses sync where the cut is.
      {"flac-cut.flac", "whole.flac", flacBytes * 4 / 5, 48000, 44100, "decoding stopped after ",
       "problem: ends early: "},
      {"mp3-cut.mp3", "whole.mp3", 30000, 44100, 44100, "ends early: ", "problem: ends early: "},
      {"wav-cut.wav", "whole.wav", 50000, 22050, 22050,
       "ends early: 1.133 s of the 2.000 s it declares decoded (24978 of 44100 frames)",
       "problem: \"data\" chunk at offset 36 declares 88200 bytes"},
  };
  ASSERT_TRUE(fs::create_directory(Path("out")));
  std::vector<std::string> batch{"convert", "-o", Path("out")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = ReadFileBytes(Path(c.whole));
    bytes.resize(c.bytes);
    ASSERT_TRUE(WriteFileBytes(Path(c.name), bytes));
    batch.push_back(Path(c.name));
    const CliResult run = Cli({"convert", Path(c.name), Path("one.aiff")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("zorvane-aiff: warning: " + Path(c.name) + ": "));
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_THAT(run.err, HasSubstr("; what decoded was converted"));
    const Aiff aiff = ReadAiff(ReadFileBytes(Path("one.aiff")));
    ASSERT_TRUE(aiff.valid);
    const double ffmpeg =
        static_cast<double>(FfmpegDecode(Path(c.name)).frames) * c.rate / c.sourceRate;
    EXPECT_NEAR(static_cast<double>(aiff.samples.size()), ffmpeg, 0.01 * ffmpeg);
    const CliResult quiet = Cli({"convert", "-q", Path(c.name), Path("quiet.aiff")});
    EXPECT_EQ(quiet.exitCode, 0);
    // (libmpg123's own lines are not the tool's.)
    EXPECT_THAT(quiet.err, Not(HasSubstr("zorvane-aiff")));
    // info says the same; of a WAV file, its header's sizes against the file's.
    const CliResult info = Cli({"info", Path(c.name)});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr(c.infoSays));
  }
  batch.push_back(Path("whole.wav"));
  const CliResult run = Cli(batch);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr("zorvane-aiff: 1 converted, 3 converted with a warning, 0 refused, "
                        "0 failed"));
}

// What a decoder recognised but cannot decode is refused with what each
// said; a playlist is not followed to the files it names.
TEST_F(Transcode, RecognisedButUndecodable) {
  Shell(FF "-f lavfi -i sine=f=440:d=4:sample_rate=48000 -ac 2 whole.flac");
  Bytes head = ReadFileBytes(Path("whole.flac"));
  head.resize(3000);
  ASSERT_TRUE(WriteFileBytes(Path("head.flac"), head));
  Shell("sox -n -r 22050 -b 16 inside.wav synth 1 sine 500");
  Shell(
      "printf '#EXTM3U\\n#EXT-X-TARGETDURATION:1\\n#EXTINF:1,\\n%s\\n#EXT-X-ENDLIST\\n' "
      "\"$PWD/inside.wav\" > list.m3u8");
  Shell("printf 'ffconcat version 1.0\\nfile inside.wav\\n' > list.ffconcat");
  const struct {
    const char* name;
    const char* said;
  } cases[] = {
      {"head.flac", "refused: recognised as FLAC, but its sound cannot be decoded (libsndfile: "},
      {"list.m3u8", "refused: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult run = Cli({"convert", Path(c.name), Path("out.aiff")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr(c.said));
    EXPECT_FALSE(fs::exists(Path("out.aiff")));
  }
  // A concatenation list names its files relative to the working folder.
  const int status = ShellStatus("\"$CLI\" convert list.ffconcat out.aiff 2> err.txt");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(ReadText(Path("err.txt")), HasSubstr("refused: "));
  EXPECT_FALSE(fs::exists(Path("out.aiff")));
}

// A decoding module that does not load is the tool's failure, not the
// source's: named with the loader's reason, no --force offered, and a
// failure of the moment is not kept for the rest of a batch.
TEST_F(Transcode, ModuleLoadFailureNamed) {
  Shell(FF "-f lavfi -i sine=f=440:d=1:sample_rate=48000 a.flac");
  Shell(FF "-f lavfi -i sine=f=440:d=1:sample_rate=48000 b.flac");
  ASSERT_TRUE(fs::create_directory(Path("out")));
  const std::vector<std::string> faults = {"LD_PRELOAD=" + std::string(kFaultsPreload),
                                           "ZAIFF_FAULT_NO_LIBRARY=zorvane-aiff-transcode.so",
                                           "ASAN_OPTIONS=verify_asan_link_order=0"};
  const CliResult missing = Cli(Launch{{"convert", Path("a.flac"), Path("a.aiff")}, faults});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr(Path("a.flac") + ": the decoding module "));
  EXPECT_THAT(missing.err, HasSubstr("zorvane-aiff-transcode.so cannot be loaded: "
                                     "zaiff-fault-not-installed.so: cannot open shared object"));
  EXPECT_THAT(missing.err, Not(HasSubstr("not a sound file")));
  EXPECT_THAT(missing.err, Not(HasSubstr("--force")));

  // Without FFmpeg's libraries only what needs them is refused, for that reason.
  Shell(FF "-f lavfi -i sine=f=440:d=1:sample_rate=48000 -c:a aac c.m4a");
  Shell("echo libavformat.so.$(pkg-config --modversion libavformat | cut -d. -f1) > soname.txt");
  const std::string soname = Lines(ReadText(Path("soname.txt")))[0];
  std::vector<std::string> noAv = faults;
  noAv[1] = "ZAIFF_FAULT_NO_LIBRARY=" + soname;
  const CliResult withoutAv = Cli(Launch{{"convert", Path("c.m4a"), Path("c.aiff")}, noAv});
  EXPECT_EQ(withoutAv.exitCode, 1);
  EXPECT_THAT(withoutAv.err, HasSubstr(soname + " cannot be loaded: zaiff-fault-not-installed.so"));
  EXPECT_THAT(withoutAv.err, Not(HasSubstr("--force")));
  EXPECT_EQ(Cli(Launch{{"convert", "-q", Path("a.flac"), Path("a.aiff")}, noAv}).exitCode, 0);
  Shell("cp c.m4a d.m4a");
  noAv.push_back("ZAIFF_FAULT_NO_LIBRARY_TIMES=1");
  const CliResult againAv =
      Cli(Launch{{"convert", "-j", "1", "-o", Path("out"), Path("c.m4a"), Path("d.m4a")}, noAv});
  EXPECT_THAT(againAv.err, HasSubstr("1 converted, 0 refused, 1 failed"));
  EXPECT_TRUE(fs::exists(Path("out/d.aiff")));

  Launch once{{"convert", "-j", "1", "-o", Path("out"), Path("a.flac"), Path("b.flac")}, faults};
  once.env.push_back("ZAIFF_FAULT_NO_LIBRARY_TIMES=1");
  const CliResult batch = Cli(once);
  EXPECT_EQ(batch.exitCode, 1);
  EXPECT_THAT(batch.err, HasSubstr("1 converted, 0 refused, 1 failed"));
  EXPECT_TRUE(fs::exists(Path("out/b.aiff")));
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
       {"type: not a sound file", "convert: refused: not a sound file: it seems to be text"},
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
    EXPECT_EQ(lines.back(), c.text.back()) << "the plan is the last line";
    if (c.exitCode != 0) {
      EXPECT_EQ(text.err,
                "zorvane-aiff: " + Path(c.name) + ": not a sound file: it seems to be text\n");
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
       destination + ": cannot write: File too large"},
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

// The threads a conversion starts, as strace sees them made: a long
// source's decoder gets one of its own, a short one's does not, and a
// batch on several jobs keeps each file on its job's thread.
TEST_F(Transcode, ThreadsPerSource) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts a thread of its own";
#endif
  if (ShellStatus("command -v strace > /dev/null") != 0) GTEST_SKIP() << "no strace";
  Shell(FF "-f lavfi -i sine=f=440:d=4:sample_rate=48000 -ac 2 a.flac && cp a.flac b.flac");
  Shell(FF "-f lavfi -i sine=f=440:d=0.5:sample_rate=48000 -ac 2 short.flac");
  struct Case {
    const char* args;
    int threads;
  };
  const Case cases[] = {
      {"a.flac one.aiff", 1},
      {"short.flac short.aiff", 0},
      {"-j 1 -o j1 a.flac b.flac", 2},  // a file at a time, each with its decoder
      {"-j 2 -o j2 a.flac b.flac", 1},  // the second job's thread alone
  };
  Shell("mkdir j1 j2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // LeakSanitizer cannot run under a tracer.
    Shell(
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
        "strace -f -qq -e trace=clone,clone3 -o trace.txt \"$CLI\" convert -q " +
        std::string(c.args));
    Shell("grep -c CLONE_THREAD trace.txt > count.txt || true");
    EXPECT_EQ(std::stoi(ReadText(Path("count.txt"))), c.threads);
  }
}

// The destination is the file the source came through, however it came:
// refused with the named case's words, the file left whole, on the
// decoding road and the byte-exact one alike.
TEST_F(Transcode, SourceFileRefused) {
  Shell(FF "-f lavfi -i sine=f=440:d=2:sample_rate=48000 -ac 2 -c:a pcm_s24le deep.wav");
  ASSERT_TRUE(WriteFileBytes(Path("plain.wav"), Wav{}.Build()));
  ASSERT_TRUE(fs::create_directory(Path("x")));
  struct Case {
    const char* name;
    const char* source;             // the file X is made from
    std::vector<std::string> args;  // "X" stands for X's path, "DIR" for the directory's
    const char* file;               // X, in the scratch directory
    bool onStdin;                   // X is standard input
    off_t offset;                   // where standard input starts in it
  } cases[] = {
      {"dash", "deep.wav", {"convert", "-", "X"}, "x.aiff", true, 0},
      {"dash part-way", "deep.wav", {"convert", "-", "X"}, "x.aiff", true, 100},
      {"dev stdin", "deep.wav", {"convert", "/dev/stdin", "X"}, "x.aiff", true, 0},
      {"dev fd 0", "deep.wav", {"convert", "/dev/fd/0", "X"}, "x.aiff", true, 0},
      {"named", "deep.wav", {"convert", "X", "X"}, "x.aiff", false, 0},
      {"batch", "deep.wav", {"convert", "-o", "DIR", "/dev/stdin"}, "stdin.aiff", true, 0},
      {"byte-exact dash", "plain.wav", {"convert", "-", "X"}, "x.aiff", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string x = Path("x/") + c.file;
    const Bytes before = ReadFileBytes(Path(c.source));
    ASSERT_TRUE(WriteFileBytes(x, before));
    Launch launch;
    for (const std::string& arg : c.args) {
      launch.args.push_back(arg == "X" ? x : arg == "DIR" ? Path("x") : arg);
    }
    if (c.onStdin) launch.stdinPath = x;
    launch.stdinOffset = c.offset;
    const std::vector<std::string> entries = Entries();
    const CliResult run = Cli(launch);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("zorvane-aiff: " + x +
                                   ": refused: is the source file; not "
                                   "overwritten\n"));
    EXPECT_EQ(ReadFileBytes(x), before) << "the source was written over";
    EXPECT_EQ(Entries(Path("x")), std::vector<std::string>{c.file})
        << "a file was left beside the source";
    fs::remove(x);
  }
}

// A decoded source that is cut or grows while it is decoded fails as the
// byte-exact copy's does: nothing partial comes out, the old destination is
// kept, and nothing is left beside it. The change comes at a fixed byte of
// the decoder's reads.
TEST_F(Transcode, ChangedSourceFails) {
  Shell(FF "-f lavfi -i sine=f=440:d=3:sample_rate=48000 -ac 2 -c:a pcm_s24le deep.wav");
  const auto length = static_cast<long long>(fs::file_size(Path("deep.wav")));
  ASSERT_GT(length, 600000);
  const Bytes source = ReadFileBytes(Path("deep.wav"));
  struct Case {
    const char* name;
    long long to;
  } cases[] = {{"cut", 300000}, {"grows", length + 100000}};
  ASSERT_TRUE(fs::create_directory(Path("out")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(Path("deep.wav"), source));
    ASSERT_TRUE(WriteFileBytes(Path("out/deep.aiff"), Bytes{'o', 'l', 'd'}));
    Launch launch{
        {"convert", Path("deep.wav"), Path("out/deep.aiff")},
        {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + Path("deep.wav"),
         "ZAIFF_FAULT_RESIZE_AT=400000", "ZAIFF_FAULT_RESIZE_TO=" + std::to_string(c.to),
         "ASAN_OPTIONS=verify_asan_link_order=0"}};
    const CliResult run = Cli(launch);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.err,
              "zorvane-aiff: " + Path("deep.wav") + ": changed while it was read; not converted\n");
    EXPECT_EQ(static_cast<long long>(fs::file_size(Path("deep.wav"))), c.to) << "no change made";
    EXPECT_EQ(ReadFileBytes(Path("out/deep.aiff")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{"deep.aiff"});
  }
}

// A decoded source is written once, straight into the destination: no
// temporary file is made, so a temporary directory that does not exist
// changes nothing, and the result is the same bytes; the note that tells
// what was done quotes the name as every other message does, and -q leaves
// it out.
TEST_F(Transcode, WrittenOnceNoteQuoted) {
  const std::string name = "a\033[31mb.flac";
  Shell(FF "-f lavfi -i sine=f=440:d=1:sample_rate=48000 -ac 2 '" + name + "'");
  const CliResult plain = Cli({"convert", Path(name), Path("plain.aiff")});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\033'), std::string::npos) << "a raw escape reached the terminal";
  EXPECT_THAT(plain.err, HasSubstr("zorvane-aiff: $'" + Path("a") + "\\033[31mb.flac': 48000 Hz"));

  const CliResult quiet =
      Cli(Launch{{"convert", "-q", Path(name), Path("untemp.aiff")}, {"TMPDIR=" + Path("none")}});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(ReadFileBytes(Path("untemp.aiff")), ReadFileBytes(Path("plain.aiff")));
}

// -q prints errors only: not a decoder library's own warnings (libmpg123
// on an MP3 whose Xing header counts another length), and not the
// summary after a refusal.
TEST_F(Transcode, QuietPrintsErrorsOnly) {
  Shell(FF
        "-f lavfi -i sine=f=300:d=2:sample_rate=44100 one.mp3 && cat one.mp3 one.mp3 > "
        "twice.mp3 && echo text > notes.wav");
  const CliResult chatty = Cli({"convert", Path("twice.mp3"), Path("loud.aiff")});
  ASSERT_THAT(chatty.err, HasSubstr("Xing")) << "the decoder no longer warns: nothing to show";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {"decoder's warning", {"convert", "-q", Path("twice.mp3"), Path("quiet.aiff")}, 0, ""},
      {"summary after a refusal",
       {"convert", "-q", "-o", Path("out"), Path("one.mp3"), Path("notes.wav")},
       1,
       "zorvane-aiff: " + Path("notes.wav") + ": refused: not a sound file: it seems to be text\n"},
  };
  ASSERT_TRUE(fs::create_directory(Path("out")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(ReadFileBytes(Path("quiet.aiff")), ReadFileBytes(Path("loud.aiff")));
}

// What holds no sound is told from its first bytes: a stream of it is
// refused from them, neither read to its end nor kept in a temporary file
// (here there is no temporary directory at all).
TEST_F(Transcode, NoSoundNotSpooled) {
  struct Case {
    const char* name;
    const char* stream;
    const char* seems;
  } cases[] = {
      {"endless text", "yes", "text"},
      {"compressed", "head -c 300000 /dev/zero | gzip -1", "gzip-compressed data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = ShellStatus(std::string(c.stream) + " | TMPDIR='" + Path("none") +
                                   "' \"$CLI\" convert - x.aiff 2> err.txt");
    EXPECT_EQ(status, 1);
    EXPECT_THAT(ReadText(Path("err.txt")),
                StartsWith(std::string("zorvane-aiff: standard input: refused: not a sound "
                                       "file: it seems to be ") +
                           c.seems + "\n"));
    EXPECT_FALSE(fs::exists(Path("x.aiff")));
  }
}

// In a batch, a destination goes to the first of its sources that
// converts: one refused before it does not take the name, and one after it
// is refused as its output's.
TEST_F(Transcode, BatchNameToFirstConverted) {
  Shell(FF "-f lavfi -i sine=f=440:d=1:sample_rate=22050 x.flac");
  ASSERT_TRUE(WriteFileBytes(Path("x.mp3"), Bytes{'n', 'o', 't', ' ', 's', 'o', 'u', 'n', 'd'}));
  ASSERT_TRUE(WriteFileBytes(Path("x.wav"), Wav{}.Build()));
  ASSERT_TRUE(fs::create_directory(Path("out")));
  const CliResult run =
      Cli({"convert", "-j", "3", "-o", Path("out"), Path("x.mp3"), Path("x.wav"), Path("x.flac")});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_GE(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0],
            "zorvane-aiff: " + Path("x.mp3") + ": refused: not a sound file: it seems to be text");
  EXPECT_EQ(lines[1], "zorvane-aiff: " + Path("x.flac") + ": refused: " + Path("out/x.aiff") +
                          " is already the output of " + Path("x.wav"));
  EXPECT_EQ(lines.back(), "zorvane-aiff: 1 converted, 2 refused, 0 failed");
  EXPECT_EQ(ReadFileBytes(Path("out/x.aiff")), LibraryConversion(Path("x.wav")));
  EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{"x.aiff"});
}

// A FIFO among a batch's destinations: with no reader that file fails at
// once and the batch goes on; with one, it reads the whole result, from one
// writer.
TEST_F(Transcode, BatchFifoNeverWaits) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  Shell(FF "-f lavfi -i sine=f=440:d=1:sample_rate=22050 b.flac");
  ASSERT_EQ(Cli({"convert", "-q", Path("b.flac"), Path("b.aiff.expected")}).exitCode, 0);
  ASSERT_TRUE(fs::create_directory(Path("out")));
  ASSERT_EQ(mkfifo(Path("out/a.aiff").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Path("out/b.aiff").c_str(), 0600), 0);
  const std::vector<std::string> args{"convert", "-o", Path("out"), Path("a.wav"), Path("b.flac")};

  const CliResult unread = Finish(Start(args), 10);
  EXPECT_EQ(unread.exitCode, 1) << unread.err;
  EXPECT_THAT(unread.err, HasSubstr("zorvane-aiff: " + Path("out/a.aiff") +
                                    ": is a FIFO that nothing reads; not written\n"));
  EXPECT_THAT(unread.err, HasSubstr("0 converted, 0 refused, 2 failed"));

  // Readers that hold a writer of their own until the batch is done, so
  // that each sees the end only then.
  std::vector<Bytes> read(2);
  std::vector<std::thread> readers;
  std::vector<int> holders;
  for (int i = 0; i < 2; ++i) {
    const std::string fifo = Path(i == 0 ? "out/a.aiff" : "out/b.aiff");
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    holders.push_back(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    fcntl(fd, F_SETFL, 0);
    readers.emplace_back([fd, &bytes = read[i]] {
      unsigned char block[4096];
      for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
        bytes.insert(bytes.end(), block, block + n);
      }
      close(fd);
    });
  }
  const CliResult run = Finish(Start(args), 10);
  for (int fd : holders) close(fd);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(read[0], LibraryConversion(Path("a.wav")));
  EXPECT_EQ(read[1], ReadFileBytes(Path("b.aiff.expected")));
}

}  // namespace
}  // namespace zaiff_cli_test
