// SPDX-License-Identifier: MIT
// zorvane-aiff convert: what --force makes of sources that are not the
// library's input, that the library's input is converted by the library
// alone, batches, standard input and
// output, the causes it gives for failures, and what a signal leaves behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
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

constexpr char kHint[] = "zorvane-aiff: --force converts a refused source as the library does";

// How a case's source comes to be: built field by field, or written by sox
// or ffmpeg (a shell command whose output is $OUT).
struct SourceMaker {
  Wav wav;
  const char* command = nullptr;
};

SourceMaker Tool(const char* command) {
  SourceMaker m;
  m.command = command;
  return m;
}

SourceMaker Built(const Wav& wav) {
  SourceMaker m;
  m.wav = wav;
  return m;
}

constexpr char kSine[] = "-f lavfi -i sine=f=440:r=11025:d=0.2";

class ConvertCmd : public CliTool {
 protected:
  std::string Make(const std::string& name, const SourceMaker& maker) {
    const std::string path = Path(name);
    if (maker.command) {
      Shell(std::string("OUT='") + path + "'; " + maker.command);
    } else {
      EXPECT_TRUE(WriteFileBytes(path, maker.wav.Build()));
    }
    return path;
  }
};

struct ForcedCase {
  const char* name;
  SourceMaker source;
  std::vector<const char*> faults;  // one fragment per expected line, in order
  // Without --force: a fragment of the line that tells what was done, or
  // with refused, of the refusal.
  const char* plain = "";
  bool refused = false;
  bool hint = false;  // refused, with the hint that --force converts it
};

// Each source that is not the library's input: without --force it is
// decoded, or refused when it cannot be (exit 1, the destination as it
// was); --force gives the library's conversion, with one warning per thing
// the result gets wrong.
TEST_F(ConvertCmd, ForceGivesLibraryOutput) {
  const char* kCopied = "(copied sample for sample)";
  const ForcedCase cases[] = {
      {"rifx",
       Built(With([](Wav& w) { w.riff = "RIFX"; })),
       {"not a WAV file (it starts with \"RIFX\"): the AIFF would take its bytes after byte 44"},
       // Both decoders know RIFX, and say why they cannot read this one.
       "refused: recognised as WAV, but its sound cannot be decoded (libsndfile: ",
       true},
      {"stereo16",
       Built(With([](Wav& w) { w.channels = 2, w.bits = 16; })),
       {"16-bit samples: the AIFF would declare 8 bits", "2 channels: the AIFF would declare one"},
       "(mixed, dithered)"},
      {"float",
       Built(With([](Wav& w) { w.tag = 3, w.bits = 32; })),
       {"IEEE float samples, not PCM", "32-bit samples"},
       "(dithered)"},
      {"extensible",
       Built(With([](Wav& w) { w.extensiblePcm = true, w.fmtSize = 40; })),
       {"the header is 68 bytes, not 44 (a fmt chunk of 40 bytes before the data): the AIFF "
        "would announce 0 frames from bytes 40-43 and begin with 24 header bytes as samples"},
       "refused: a WAV file whose samples cannot be decoded",
       true,
       true},
      {"listchunk",
       Built(With([](Wav& w) { w.listBeforeData = true; })),
       {"the header is 64 bytes, not 44 (a \"LIST\" chunk before the data): the AIFF would "
        "announce 12 frames"},
       kCopied},
      // A fmt chunk of 14 bytes is the oldest form, without the bits of a
      // sample: libavformat reads it as 8-bit, which its block align says.
      {"shortfmt",
       Built(With([](Wav& w) { w.fmtSize = 14; })),
       {"no usable fmt chunk",
        "the samples start at byte 42, not 44: the AIFF would lose the first 2"},
       kCopied},
      {"rate8000",
       Built(With([](Wav& w) { w.rate = 8000; })),
       {"rate 8000 Hz: the AIFF would declare 44100 Hz and play at 5.51 times the speed"},
       "(resampled, dithered)"},
      {"rate48000",
       Built(With([](Wav& w) { w.rate = 48000; })),
       {"rate 48000 Hz: the AIFF would declare 44100 Hz and play at 0.92 times the speed"},
       "(resampled, dithered)"},
      {"cutshort",
       Built(With([](Wav& w) { w.dataSizeDelta = 500; })),
       {"the data size says 1500 bytes, but only 1000 follow the header: the AIFF would "
        "announce 1500 frames and hold 1000"},
       kCopied},
      {"trailingchunk",
       Built(With([](Wav& w) { w.trailing = 20; })),
       {"the data size says 1000 bytes, but 1020 follow the header (\"junk\" after the data): "
        "the AIFF would announce 1000 frames and hold 20 more bytes as samples"},
       kCopied},
      {"streamed",
       Built(With([](Wav& w) { w.dataSizeDelta = 0xFFFFFFFFll - 1000; })),
       {"the data size says 4294967295 bytes, but only 1000 follow",
        "the data size 4294967295 is more than an AIFF header can count"},
       kCopied},
      {"sox-8000",
       Tool("sox -n -r 8000 -c 1 -b 8 -e unsigned \"$OUT\" synth 0.2 sine 440"),
       {"rate 8000 Hz: the AIFF would declare 44100 Hz"},
       "(resampled, dithered)"},
      {"sox-s16-stereo",
       Tool("sox -n -r 22050 -c 2 -b 16 \"$OUT\" synth 0.2 sine 440"),
       {"16-bit samples", "2 channels"},
       "(mixed, dithered)"},
      {"sox-ulaw",
       Tool("sox -n -r 8000 -c 1 -e u-law \"$OUT\" synth 0.2 sine 440"),
       {"mu-law samples, not PCM", "rate 8000 Hz",
        "(a fmt chunk of 18 bytes and a \"fact\" chunk before the data)"},
       "(resampled, dithered)"},
      {"sox-piped",
       Tool("sox -n -r 11025 -c 1 -b 8 -e unsigned -t wav - synth 0.2 sine 440 2>/dev/null | "
            "cat > \"$OUT\""),
       {"the data size says 2147479552 bytes, but only "},
       kCopied},
      {"ffmpeg-u8",
       Tool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=11025:d=0.2 -c:a pcm_u8 "
            "\"$OUT\""),
       {"(a \"LIST\" chunk before the data): the AIFF would announce"},
       kCopied},
      {"ffmpeg-f32",
       Tool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=11025:d=0.2 -c:a pcm_f32le "
            "\"$OUT\""),
       {"IEEE float samples, not PCM", "32-bit samples", "(a fmt chunk of 40 bytes, a \"fact\""},
       "(dithered)"},
      {"ffmpeg-s16-48000",
       Tool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=0.2 -c:a pcm_s16le "
            "-bitexact \"$OUT\""),
       {"16-bit samples", "rate 48000 Hz"},
       "(resampled, dithered)"},
      {"ffmpeg-piped",
       Tool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=11025:d=0.2 -c:a pcm_u8 "
            "-bitexact -f wav - | cat > \"$OUT\""),
       {"the data size says 4294967295 bytes, but only 2205 follow",
        "the data size 4294967295 is more than an AIFF header can count (4294967249 bytes)"},
       kCopied},
  };
  const Bytes old{'o', 'l', 'd'};
  for (const ForcedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Make(std::string(c.name) + ".wav", c.source);
    const std::string destination = Path(std::string(c.name) + ".aiff");
    ASSERT_TRUE(WriteFileBytes(destination, old));

    const CliResult plain = Cli({"convert", source, destination});
    const std::vector<std::string> lines = Lines(plain.err);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("zorvane-aiff: " + source + ": "));
    EXPECT_THAT(lines[0], HasSubstr(c.plain));
    if (c.refused) {
      EXPECT_EQ(plain.exitCode, 1);
      EXPECT_EQ(lines.back() == kHint, c.hint) << plain.err;
      EXPECT_EQ(ReadFileBytes(destination), old);
    } else {
      EXPECT_EQ(plain.exitCode, 0) << plain.err;
      EXPECT_THAT(ReadFileBytes(destination), Not(::testing::ElementsAreArray(old)));
      ASSERT_TRUE(WriteFileBytes(destination, old));
    }

    const CliResult forced = Cli({"convert", "--force", source, destination});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    const std::vector<std::string> warnings = Lines(forced.err);
    ASSERT_EQ(warnings.size(), c.faults.size()) << forced.err;
    for (size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_THAT(warnings[i], StartsWith("zorvane-aiff: warning: " + source + ": "));
      EXPECT_THAT(warnings[i], HasSubstr(c.faults[i]));
    }
    EXPECT_EQ(ReadFileBytes(destination), LibraryConversion(source));

    const CliResult quiet = Cli({"convert", "-qf", source, destination});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.err, "");
  }
}

// The hint comes only where --force gives what a user may want: a WAV file
// of 8-bit PCM whose header the decoder cannot read. Of compressed sound,
// of a file with no sound and of a recording, --force would make noise.
TEST_F(ConvertCmd, ForceHintOnlyWhereItHelps) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  png.resize(100);
  Bytes tar(1024, 0);
  std::memcpy(tar.data(), "notes.txt", 9);
  std::memcpy(tar.data() + 257, "ustar", 5);
  const Bytes flac{'f', 'L', 'a', 'C', 0, 0, 0, 34, 'c', 'u', 't'};
  const struct {
    const char* name;
    Bytes bytes;
    bool hint;
  } cases[] = {
      {"pcm8.wav", With([](Wav& w) { w.extensiblePcm = true, w.fmtSize = 40; }).Build(), true},
      {"nofmt.wav", With([](Wav& w) { w.fmtSize = 12; }).Build(), true},
      {"mp3.wav", With([](Wav& w) { w.tag = 0x55, w.bits = 0; }).Build(), false},
      {"adpcm.wav", With([](Wav& w) { w.tag = 2, w.bits = 4; }).Build(), false},
      {"pcm16.wav",
       With([](Wav& w) { w.extensiblePcm = true, w.fmtSize = 40, w.bits = 16; }).Build(), false},
      {"notes.txt", Bytes{'n', 'o', 't', 'e', 's', '\n'}, false},
      {"image.png", png, false},
      {"notes.tar", tar, false},
      {"cut.flac", flac, false},
      {"take.aiff", Unfinished(11025), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(Path(c.name), c.bytes));
    const CliResult run = Cli({"convert", Path(c.name), Path("out.aiff")});
    EXPECT_EQ(run.exitCode, 1);
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    // Refused from its header, or (where libavformat takes the container)
    // failed at the first packet that will not decode: never converted.
    EXPECT_THAT(lines[0], StartsWith("zorvane-aiff: " + Path(c.name) + ": "));
    EXPECT_EQ(lines.size(), c.hint ? 2u : 1u) << run.err;
    EXPECT_EQ(lines.back() == kHint, c.hint) << run.err;
    EXPECT_FALSE(fs::exists(Path("out.aiff")));
  }
}

// What is converted without a word is exactly the library's conversion;
// an odd data chunk's pad byte is no reason to refuse.
TEST_F(ConvertCmd, FaithfulAsLibrary) {
  const struct {
    const char* name;
    SourceMaker source;
  } cases[] = {
      {"canonical", Built(Wav{})},
      {"rate22050", Built(With([](Wav& w) { w.rate = 22050; }))},
      {"rate44100", Built(With([](Wav& w) { w.rate = 44100; }))},
      {"empty", Built(With([](Wav& w) { w.samples = 0; }))},
      {"sox-11025", Tool("sox -n -r 11025 -c 1 -b 8 -e unsigned \"$OUT\" synth 0.2 sine 440")},
      {"sox-22050-odd", Tool("sox -n -r 22050 -c 1 -b 8 -e unsigned \"$OUT\" synth 0.1 sine 440")},
      {"sox-44100", Tool("sox -n -r 44100 -c 1 -b 8 -e unsigned \"$OUT\" synth 0.2 sine 440")},
      {"ffmpeg-bitexact",
       Tool("ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=11025:d=0.1 -c:a pcm_u8 "
            "-bitexact \"$OUT\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Make(std::string(c.name) + ".wav", c.source);
    const std::string destination = Path(std::string(c.name) + ".aiff");
    const CliResult run = Cli({"convert", source, destination});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFileBytes(destination), LibraryConversion(source));
    // Our own output reads back as a finished file.
    const CliResult info = Cli({"info", "--json", destination});
    EXPECT_THAT(info.out, HasSubstr("\"state\": \"finished\"")) << info.out;
  }
}

// A file system may give fewer bytes than asked for before a file's end: the
// conversion must read on, not take a short read for the end.
TEST_F(ConvertCmd, ShortReadsConvertAll) {
  for (const uint32_t samples : {12000u, 300001u}) {
    for (const char* most : {"1000", "4097"}) {
      SCOPED_TRACE(std::to_string(samples) + " samples, reads of at most " + most);
      Wav wav;
      wav.samples = samples;
      const std::string source = Path("short.wav");
      ASSERT_TRUE(WriteFileBytes(source, wav.Build()));
      const std::string destination = Path("short.aiff");
      const CliResult run =
          Cli(Launch{{"convert", source, destination},
                     {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + source,
                      std::string("ZAIFF_FAULT_SHORT_READS=") + most,
                      "ASAN_OPTIONS=verify_asan_link_order=0"}});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      const Bytes converted = ReadFileBytes(destination);
      EXPECT_EQ(converted.size(), 54u + samples);
      EXPECT_EQ(converted, LibraryConversion(source));
    }
  }
}

TEST_F(ConvertCmd, FailureNamesFileCause) {
  ASSERT_TRUE(WriteFileBytes(Path("good.wav"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("short.wav"), Bytes(10, 0x80)));
  ASSERT_TRUE(WriteFileBytes(Path("existing.aiff"), Bytes{1, 2, 3}));
  const Bytes good = ReadFileBytes(Path("good.wav"));
  const struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"convert", Path("missing.wav"), Path("x.aiff")},
       Path("missing.wav") + ": cannot open: No such file or directory"},
      {{"convert", "--force", Path("short.wav"), Path("existing.aiff")},
       Path("short.wav") + ": 10 bytes, shorter than a WAV header (44)"},
      {{"convert", Path("good.wav"), Path("nodir/x.aiff")},
       Path("nodir/x.aiff") + ": cannot write: No such file or directory"},
      {{"convert", Path("good.wav"), Path("good.wav")},
       Path("good.wav") + ": refused: is the source file; not overwritten"},
      {{"convert", Path("good.wav"), Dir()}, Dir() + ": cannot write: Is a directory"},
      {{"convert", Dir(), Path("x.aiff")}, Dir() + ": Is a directory"},
      {{"convert", "/dev/zero", Path("x.aiff")},
       "/dev/zero: is a device, not a regular file or a pipe"},
      {{"convert", "-n", Path("good.wav"), Path("existing.aiff")},
       Path("existing.aiff") + ": refused: exists; not overwritten (--no-clobber)"},
      {{"convert", Path("bad\xff.wav"), Path("x.aiff")},
       "$'" + Path("bad\\377.wav") + "': cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, StartsWith("zorvane-aiff: " + c.message)) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  }
  EXPECT_EQ(ReadFileBytes(Path("good.wav")), good);
  EXPECT_EQ(ReadFileBytes(Path("existing.aiff")), (Bytes{1, 2, 3}));
  EXPECT_FALSE(fs::exists(Path("x.aiff")));
}

// The cause of a failure inside the library is the errno it left, whatever
// the file system would say if asked again afterwards.
TEST_F(ConvertCmd, LibraryFailureCause) {
  Wav big;
  big.samples = 300000;
  ASSERT_TRUE(WriteFileBytes(Path("big.wav"), big.Build()));
  const std::string destination = Path("out.aiff");
  ASSERT_TRUE(WriteFileBytes(destination, Bytes{7}));
  struct Case {
    const char* name;
    Launch launch;
    std::string message;
  } cases[] = {
      {"too many open files", Launch{{"convert", Path("big.wav"), destination}},
       "Too many open files"},
      {"file size limit", Launch{{"convert", Path("big.wav"), destination}},
       destination + ": cannot write: File too large"},
      {"read error beyond the header read",
       Launch{{"convert", Path("big.wav"), destination},
              {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + Path("big.wav"),
               "ZAIFF_FAULT_EIO_AT=200000", "ASAN_OPTIONS=verify_asan_link_order=0"}},
       Path("big.wav") + ": Input/output error while reading the source at byte 200000"},
      {"read error within the header read",
       Launch{{"convert", Path("big.wav"), destination},
              {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + Path("big.wav"),
               "ZAIFF_FAULT_EIO_AT=3000", "ASAN_OPTIONS=verify_asan_link_order=0"}},
       Path("big.wav") + ": Input/output error while reading the source at byte 3000"},
  };
  cases[0].launch.inChild = [] {
    const struct rlimit few = {5, 5};
    setrlimit(RLIMIT_NOFILE, &few);
  };
  cases[1].launch.inChild = [] {
    // Ignored, as under nohup: the write fails instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult run = Cli(c.launch);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(ReadFileBytes(destination), Bytes{7});
    EXPECT_EQ(Entries(), (std::vector<std::string>{".stderr", ".stdout", "big.wav", "out.aiff"}));
  }
}

TEST_F(ConvertCmd, AFullDiskIsNamed) {
  Wav big;
  big.samples = 300000;
  ASSERT_TRUE(WriteFileBytes(Path("big.wav"), big.Build()));
  const int status =
      ShellOnSmallFileSystem(64 << 10, "\"$CLI\" convert big.wav small/out.aiff 2> err.txt");
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadText(Path("err.txt")),
            "zorvane-aiff: small/out.aiff: cannot write: No space left on device\n");
  EXPECT_EQ(Entries(Path("small.after")), std::vector<std::string>{});
}

// A name is any bytes: UTF-8 or not, given or made from a source's name in
// a directory, it reaches the file system unchanged.
TEST_F(ConvertCmd, ConvertsNamesOfAnyBytes) {
  ASSERT_TRUE(fs::create_directory(Path("out")));
  ASSERT_TRUE(WriteFileBytes(Path("plain.wav"), Wav{}.Build()));
  const Bytes expected = LibraryConversion(Path("plain.wav"));
  const struct {
    const char* what;
    std::string source;
    std::string destination;  // empty: -o out
  } cases[] = {
      {"UTF-8", "t\xc3\xb6n \xf0\x9f\x8e\xb5.wav", "\xe9\x9f\xb3.aiff"},  // "tön 🎵.wav", "音.aiff"
      {"0xFF and 0x80", "bad\xff\x80.wav", "x\x80\xff.aiff"},
      {"an overlong sequence", "\xc0\xaf.wav", "y\xc0\xaf.aiff"},
      {"a sequence cut short", "\xe6\x97.wav", "\xf0\x9f\x98.aiff"},
      {"the bytes of an escape unit", "\xed\xb2\x80.wav", "\xed\xb3\xbf.aiff"},
      {"into a directory", "bad\xc3\xc3\xa9\xff.wav", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = Path(c.source);
    ASSERT_TRUE(WriteFileBytes(source, Wav{}.Build()));
    const std::string destination =
        c.destination.empty() ? Path("out/" + c.source.substr(0, c.source.size() - 4) + ".aiff")
                              : Path(c.destination);
    const CliResult run = c.destination.empty() ? Cli({"convert", "-o", Path("out"), source})
                                                : Cli({"convert", source, destination});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(destination), expected);
  }
}

TEST_F(ConvertCmd, ManyIntoADirectory) {
  ASSERT_TRUE(fs::create_directory(Path("out")));
  std::vector<std::string> args{"convert"};
  for (int i = 0; i < 25; ++i) {
    Wav w;
    w.samples = 100 + static_cast<size_t>(i) * 37;
    w.rate = i % 2 ? 22050 : 11025;
    const std::string source = Path("take" + std::to_string(i) + ".wav");
    ASSERT_TRUE(WriteFileBytes(source, w.Build()));
    args.push_back(source);
  }
  ASSERT_TRUE(WriteFileBytes(Path("noext"), Wav{}.Build()));
  args.push_back(Path("noext"));
  args.insert(args.begin() + 3, {"-o", Path("out")});  // the option may stand between sources
  const CliResult run = Cli(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "zorvane-aiff: 26 converted, 0 refused, 0 failed\n");
  for (int i = 0; i < 25; ++i) {
    const std::string name = "take" + std::to_string(i);
    EXPECT_EQ(ReadFileBytes(Path("out/" + name + ".aiff")), LibraryConversion(Path(name + ".wav")))
        << name;
  }
  EXPECT_EQ(ReadFileBytes(Path("out/noext.aiff")), LibraryConversion(Path("noext")));
}

TEST_F(ConvertCmd, BatchEndsWithACount) {
  ASSERT_TRUE(fs::create_directory(Path("out")));
  ASSERT_TRUE(fs::create_directory(Path("other")));
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("other/a.wav"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("notes.wav"), Bytes{'n', 'o', 't', 'e', 's', '\n'}));
  ASSERT_TRUE(WriteFileBytes(Path("c.wav"), Wav{}.Build()));
  // Standard input, refused before any conversion, is told of in its place.
  const CliResult run = Cli({"convert", Path("a.wav"), Path("missing.wav"), Path("notes.wav"), "-",
                             Path("other/a.wav"), "-o", Path("out"), Path("c.wav")});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 5u) << run.err;
  EXPECT_EQ(lines[0],
            "zorvane-aiff: " + Path("missing.wav") + ": cannot open: No such file or directory");
  EXPECT_EQ(lines[1], "zorvane-aiff: " + Path("notes.wav") +
                          ": refused: not a sound file: it seems to be text");
  EXPECT_EQ(lines[2], "zorvane-aiff: standard input: refused: has no name to give its output in " +
                          Path("out"));
  EXPECT_EQ(lines[3], "zorvane-aiff: " + Path("other/a.wav") + ": refused: " + Path("out/a.aiff") +
                          " is already the output of " + Path("a.wav"));
  EXPECT_EQ(lines[4], "zorvane-aiff: 2 converted, 3 refused, 1 failed");
  EXPECT_EQ(Entries(Path("out")), (std::vector<std::string>{"a.aiff", "c.aiff"}));
  EXPECT_EQ(ReadFileBytes(Path("out/c.aiff")), LibraryConversion(Path("c.wav")));

  const CliResult clean = Cli({"convert", "-o", Path("out"), Path("a.wav"), Path("c.wav")});
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(clean.err, "zorvane-aiff: 2 converted, 0 refused, 0 failed\n");
  const CliResult quiet = Cli({"convert", "-q", "-o", Path("out"), Path("a.wav"), Path("c.wav")});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
  // With -n a batch skips what exists and counts it; a single conversion
  // onto a file that exists fails.
  ASSERT_TRUE(WriteFileBytes(Path("d.wav"), Wav{}.Build()));
  const CliResult noClobber =
      Cli({"convert", "-n", "-o", Path("out"), Path("a.wav"), Path("c.wav"), Path("d.wav")});
  EXPECT_EQ(noClobber.exitCode, 0);
  EXPECT_EQ(noClobber.err, "zorvane-aiff: 1 converted, 2 skipped, 0 refused, 0 failed\n");
  EXPECT_EQ(ReadFileBytes(Path("out/d.aiff")), LibraryConversion(Path("d.wav")));
  const CliResult single = Cli({"convert", "-n", Path("a.wav"), Path("out/a.aiff")});
  EXPECT_EQ(single.exitCode, 1);
  EXPECT_EQ(single.err, "zorvane-aiff: " + Path("out/a.aiff") +
                            ": refused: exists; not overwritten (--no-clobber)\n");

  const CliResult notDir = Cli({"convert", Path("a.wav"), "-o", Path("c.wav")});
  EXPECT_EQ(notDir.exitCode, 1);
  EXPECT_EQ(notDir.err, "zorvane-aiff: " + Path("c.wav") + ": not a directory\n");
}

// Two destinations of a batch that are one file, through a link of any
// kind: the second source is refused and the first one's result kept. Hard
// links are two names, each replaced on its own, so both are converted.
TEST_F(ConvertCmd, TwoNamesOneFileFound) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("b.wav"), With([](Wav& w) { w.samples = 77; }).Build()));
  const std::string a = Path("out/a.aiff"), b = Path("out/b.aiff");
  const std::string refusal = "zorvane-aiff: " + Path("b.wav") + ": refused: " + b +
                              " is the same file as " + a + " and is already the output of " +
                              Path("a.wav") + "\nzorvane-aiff: 1 converted, 1 refused, 0 failed\n";
  const struct {
    const char* name;
    std::function<void()> make;
    bool oneFile;
  } cases[] = {
      {"a link to a file",
       [&] {
         ASSERT_TRUE(WriteFileBytes(a, Bytes{'o', 'l', 'd'}));
         ASSERT_EQ(symlink("a.aiff", b.c_str()), 0);
       },
       true},
      {"a link to a name the batch creates", [&] { ASSERT_EQ(symlink("a.aiff", b.c_str()), 0); },
       true},
      {"a link through another spelling of the directory",
       [&] {
         ASSERT_EQ(symlink("out", Path("alias").c_str()), 0);
         ASSERT_EQ(symlink((Dir() + "/./alias/../alias/a.aiff").c_str(), b.c_str()), 0);
       },
       true},
      {"a hard link",
       [&] {
         ASSERT_TRUE(WriteFileBytes(a, Bytes{'o', 'l', 'd'}));
         ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    for (const char* jobs : {"1", "2"}) {
      SCOPED_TRACE(std::string(c.name) + ", -j " + jobs);
      fs::remove_all(Path("out"));
      fs::remove(Path("alias"));
      ASSERT_TRUE(fs::create_directory(Path("out")));
      c.make();
      const CliResult run =
          Cli({"convert", "-j", jobs, "-o", Path("out"), Path("a.wav"), Path("b.wav")});
      EXPECT_EQ(ReadFileBytes(a), LibraryConversion(Path("a.wav")));
      if (c.oneFile) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, refusal);
      } else {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(ReadFileBytes(b), LibraryConversion(Path("b.wav")));
      }
    }
  }
}

// With -j the files are converted at once, but what is said of them, and
// what they become, is what one at a time gives.
TEST_F(ConvertCmd, ParallelAsSequential) {
  ASSERT_TRUE(fs::create_directory(Path("out")));
  std::vector<std::string> sources;
  for (int i = 0; i < 60; ++i) {
    const std::string name = Path("take" + std::to_string(i) + ".wav");
    sources.push_back(name);
    if (i % 7 == 3) continue;  // missing
    if (i % 5 == 1) {          // no sound: refused
      ASSERT_TRUE(WriteFileBytes(name, Bytes(100 + static_cast<size_t>(i), 'x')));
      continue;
    }
    Wav w;
    w.samples = 100 + static_cast<size_t>(i) * 997;
    if (i % 11 == 4) w.rate = 8000;  // resampled
    ASSERT_TRUE(WriteFileBytes(name, w.Build()));
  }
  sources.push_back(Path("take0.wav"));  // a second output of the same name
  auto run = [&](const std::vector<std::string>& jobs, std::vector<std::string> env) {
    std::vector<std::string> args{"convert", "-o", Path("out")};
    args.insert(args.end(), jobs.begin(), jobs.end());
    args.insert(args.end(), sources.begin(), sources.end());
    return Cli(Launch{args, std::move(env)});
  };
  const CliResult one = run({"-j", "1"}, {});
  EXPECT_EQ(one.exitCode, 1);
  EXPECT_THAT(one.err, HasSubstr("zorvane-aiff: 40 converted, 12 refused, 9 failed\n"));
  std::vector<Bytes> sequential(60);
  for (int i = 0; i < 60; ++i) {
    const std::string made = Path("out/take" + std::to_string(i) + ".aiff");
    if (fs::exists(made)) sequential[i] = ReadFileBytes(made);
  }
  // Threads that cannot be created (RLIMIT_NPROC, a pids cgroup): the batch
  // runs on those that could start, or on the main thread alone.
  auto threads = [](const char* most) {
    return std::vector<std::string>{"LD_PRELOAD=" + std::string(kFaultsPreload),
                                    std::string("ZAIFF_FAULT_THREADS=") + most,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
  };
  const struct {
    std::vector<std::string> jobs;
    std::vector<std::string> env;
  } cases[] = {
      {{"-j", "8"}, {}},           {{"--jobs=3"}, {}},          {{}, {}},
      {{"-j", "8"}, threads("2")}, {{"-j", "8"}, threads("0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.jobs) + ::testing::PrintToString(c.env));
    const CliResult parallel = run(c.jobs, c.env);
    EXPECT_EQ(parallel.signal, 0);
    EXPECT_EQ(parallel.exitCode, 1);
    EXPECT_EQ(parallel.err, one.err);
  }
  for (int i = 0; i < 60; ++i) {
    const std::string name = "take" + std::to_string(i);
    if (!fs::exists(Path("out/" + name + ".aiff"))) continue;
    const Bytes made = ReadFileBytes(Path("out/" + name + ".aiff"));
    // The resampled ones as one job made them; the others as the library does.
    EXPECT_EQ(made, i % 11 == 4 ? sequential[i] : LibraryConversion(Path(name + ".wav"))) << name;
  }
  EXPECT_EQ(Entries(Path("out")).size(), 40u);

  for (const char* bad : {"0", "x", "-2", "4x"}) {
    const CliResult usage = Cli({"convert", "-j", bad, "-o", Path("out"), Path("take0.wav")});
    EXPECT_EQ(usage.exitCode, 2) << bad;
    EXPECT_THAT(usage.err, HasSubstr("-j needs a number of jobs from 1 on"));
  }
  const CliResult single = Cli({"convert", "-j", "2", Path("take0.wav"), Path("x.aiff")});
  EXPECT_EQ(single.exitCode, 2);
  EXPECT_THAT(single.err, HasSubstr("-j goes with -o DIR"));
}

// A parallel batch into a file system that fills up: each file either
// arrives whole or fails with the cause, in the order of the sources,
// whichever thread met the full disk first; the count adds up and no
// temporary file stays, named or not.
TEST_F(ConvertCmd, FullDiskBatchWholeFiles) {
  ASSERT_TRUE(fs::create_directory(Path("in")));
  Wav wav;
  wav.samples = 12000;  // four pages of tmpfs each
  ASSERT_TRUE(WriteFileBytes(Path("take.wav"), wav.Build()));
  // A source that is decoded and resampled on the way, to about as many frames.
  Shell(
      "ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:d=0.25:sample_rate=48000 -ac 2 "
      "take.flac");
  const struct {
    const char* kind;
    const char* named;
  } cases[] = {{"wav", ""},
               {"wav", "ZAIFF_FAULT_NO_TMPFILE=1 "},
               {"flac", ""},
               {"flac", "ZAIFF_FAULT_NO_TMPFILE=1 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.named);
    const std::string take = Path(std::string("take.") + c.kind);
    fs::remove_all(Path("in"));
    ASSERT_TRUE(fs::create_directory(Path("in")));
    std::string sources;
    for (int i = 0; i < 80; ++i) {
      const std::string name = "in/take" + std::to_string(i) + "." + c.kind;
      fs::copy_file(take, Path(name));
      sources += " " + name;
    }
    ASSERT_EQ(Cli({"convert", "-q", take, Path("expected.aiff")}).exitCode, 0);
    const Bytes expected = ReadFileBytes(Path("expected.aiff"));
    const char* named = c.named;
    const int status = ShellOnSmallFileSystem(
        200 << 10, std::string("LD_PRELOAD=") + kFaultsPreload + " " + named +
                       "ASAN_OPTIONS=verify_asan_link_order=0 \"$CLI\" convert -j 8 -o small" +
                       sources + " 2> err.txt");
    if (status < 0) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 1);
    // The line that tells what was done with a transcoded file is not a failure.
    std::vector<std::string> lines;
    for (const std::string& line : Lines(ReadText(Path("err.txt")))) {
      if (line.find(" → 44100 Hz mono 8-bit (") == std::string::npos) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    std::vector<int> failed;
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
      int index = -1;
      ASSERT_EQ(std::sscanf(lines[k].c_str(),
                            "zorvane-aiff: small/take%d.aiff: cannot write: No "
                            "space left on device",
                            &index),
                1)
          << lines[k];
      failed.push_back(index);
    }
    EXPECT_TRUE(std::is_sorted(failed.begin(), failed.end())) << ReadText(Path("err.txt"));
    const std::vector<std::string> kept = Entries(Path("small.after"));
    EXPECT_EQ(lines.back(), "zorvane-aiff: " + std::to_string(kept.size()) + " converted, 0 " +
                                "refused, " + std::to_string(failed.size()) + " failed");
    EXPECT_EQ(kept.size() + failed.size(), 80u);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_GT(failed.size(), 0u);
    for (const std::string& name : kept) {
      EXPECT_NE(name[0], '.') << "a temporary file stayed";
      EXPECT_EQ(ReadFileBytes(Path("small.after/" + name)), expected) << name;
    }
    fs::remove_all(Path("small.after"));
  }
}

// A source among many that cannot be read: it fails with its cause in its
// place, the others are converted, and -j changes nothing of what is said.
TEST_F(ConvertCmd, UnreadableFailsAlone) {
  ASSERT_TRUE(fs::create_directory(Path("in")));
  Wav wav;
  wav.samples = 100000;
  std::vector<std::string> sources;
  for (int i = 0; i < 40; ++i) {
    wav.rate = i % 2 ? 22050 : 11025;
    sources.push_back(Path("in/take" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteFileBytes(sources.back(), wav.Build()));
  }
  auto run = [&](const char* jobs) {
    const std::string out = Path(std::string("out") + jobs);
    EXPECT_TRUE(fs::create_directory(out));
    std::vector<std::string> args{"convert", "-j", jobs, "-o", out};
    args.insert(args.end(), sources.begin(), sources.end());
    const CliResult result =
        Cli(Launch{args,
                   {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + sources[17],
                    "ZAIFF_FAULT_EIO_AT=80000", "ASAN_OPTIONS=verify_asan_link_order=0"}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zorvane-aiff: " + sources[17] +
                              ": Input/output error while reading the source at byte 80000\n"
                              "zorvane-aiff: 39 converted, 0 refused, 1 failed\n");
    for (int i = 0; i < 40; ++i) {
      const std::string made = out + "/take" + std::to_string(i) + ".aiff";
      if (i == 17) {
        EXPECT_FALSE(fs::exists(made));
      } else {
        EXPECT_EQ(ReadFileBytes(made), LibraryConversion(sources[static_cast<size_t>(i)])) << i;
      }
    }
    EXPECT_EQ(Entries(out).size(), 39u);
  };
  run("1");
  run("8");
}

// A batch long enough to list its directory once, with destinations of
// every kind already there: each is treated as a short batch treats it,
// looked up on its own, and with -n every destination is.
TEST_F(ConvertCmd, LongBatchExistingAsShort) {
  ASSERT_TRUE(fs::create_directory(Path("in")));
  ASSERT_TRUE(fs::create_directory(Path("elsewhere")));
  const Bytes wav = Wav{}.Build();
  std::vector<std::string> sources;
  for (int i = 0; i < 80; ++i) {
    sources.push_back(Path("in/take" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteFileBytes(sources.back(), wav));
  }
  const Bytes expected = LibraryConversion(sources[0]);
  const Bytes old = Bytes{'o', 'l', 'd'};
  // An output directory as a user may have left it: an older result with
  // its own mode, a link to a result kept elsewhere, and a WAV file whose
  // output would be itself.
  auto prepare = [&](const std::string& out) {
    fs::remove_all(out);
    fs::remove_all(Path("elsewhere"));
    EXPECT_TRUE(fs::create_directory(out));
    EXPECT_TRUE(fs::create_directory(Path("elsewhere")));
    EXPECT_TRUE(WriteFileBytes(out + "/take3.aiff", old));
    EXPECT_EQ(chmod((out + "/take3.aiff").c_str(), 0640), 0);
    EXPECT_TRUE(WriteFileBytes(Path("elsewhere/five.aiff"), old));
    EXPECT_EQ(symlink(Path("elsewhere/five.aiff").c_str(), (out + "/take5.aiff").c_str()), 0);
    EXPECT_TRUE(WriteFileBytes(out + "/self.aiff", wav));
  };
  const std::string out = Path("out");
  std::vector<std::string> args = sources;
  args.push_back(out + "/self.aiff");
  auto run = [&](const std::vector<std::string>& options) {
    prepare(out);
    std::vector<std::string> all{"convert", "-o", out};
    all.insert(all.end(), options.begin(), options.end());
    all.insert(all.end(), args.begin(), args.end());
    return Cli(all);
  };
  for (const std::vector<std::string>& jobs : {std::vector<std::string>{"-j", "1"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(jobs));
    const CliResult batch = run(jobs);
    EXPECT_EQ(batch.exitCode, 1);
    EXPECT_EQ(batch.err, "zorvane-aiff: " + out + "/self.aiff: refused: is the source file; not " +
                             "overwritten\nzorvane-aiff: 80 converted, 1 refused, 0 failed\n");
    EXPECT_EQ(ReadFileBytes(out + "/take3.aiff"), expected);
    struct stat st;
    ASSERT_EQ(stat((out + "/take3.aiff").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat((out + "/take5.aiff").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFileBytes(Path("elsewhere/five.aiff")), expected);
    EXPECT_EQ(ReadFileBytes(out + "/self.aiff"), wav);
    EXPECT_EQ(Entries(out).size(), 81u);
  }
  const CliResult keep = run({"-n"});
  EXPECT_EQ(keep.exitCode, 0);
  EXPECT_EQ(keep.err, "zorvane-aiff: 78 converted, 3 skipped, 0 refused, 0 failed\n");
  EXPECT_EQ(ReadFileBytes(out + "/take3.aiff"), old);
  EXPECT_EQ(ReadFileBytes(Path("elsewhere/five.aiff")), old);
}

// Several conversions under way at once when the signal comes: none of
// their temporary files stays.
TEST_F(ConvertCmd, SignalInJobsLeavesNone) {
  Wav wav;
  wav.samples = 4 << 20;
  ASSERT_TRUE(fs::create_directory(Path("in")));
  ASSERT_TRUE(fs::create_directory(Path("out")));
  ASSERT_TRUE(WriteFileBytes(Path("in/0.wav"), wav.Build()));
  std::vector<std::string> args{"convert", "-j", "4", "-o", Path("out"), Path("in/0.wav")};
  // Links to one file, so the reads of every source are slowed down alike.
  for (int i = 1; i < 4; ++i) {
    const std::string link = Path("in/" + std::to_string(i) + ".wav");
    ASSERT_EQ(::link(Path("in/0.wav").c_str(), link.c_str()), 0);
    args.push_back(link);
  }
  Launch launch{args,
                {"LD_PRELOAD=" + std::string(kFaultsPreload),
                 "ZAIFF_FAULT_PATH=" + Path("in/0.wav"), "ZAIFF_FAULT_READ_DELAY_US=100000",
                 "ZAIFF_FAULT_NO_TMPFILE=1", "ASAN_OPTIONS=verify_asan_link_order=0"}};
  const pid_t pid = Start(launch);
  size_t temporaries = 0;
  for (int i = 0; i < 500 && temporaries < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    temporaries = Entries(Path("out")).size();
  }
  EXPECT_EQ(temporaries, 4u) << "the conversions did not run at once";
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const CliResult run = Finish(pid);
  EXPECT_EQ(run.signal, SIGINT) << run.err;
  EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{});
}

// Many short files on many threads, each making and renaming its own
// temporary file every few tens of microseconds, when the signal comes:
// no thread may make one after the handler has looked, and every file that
// stays is whole. A few signals at different moments of the batch.
TEST_F(ConvertCmd, SignalInBatchWholeFiles) {
  ASSERT_TRUE(fs::create_directory(Path("in")));
  Wav wav;
  wav.samples = 12000;
  const Bytes bytes = wav.Build();
  std::vector<std::string> sources;
  for (int i = 0; i < 3000; ++i) {
    sources.push_back(Path("in/" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(WriteFileBytes(sources.back(), bytes));
  }
  const Bytes converted = LibraryConversion(sources[0]);
  int interrupted = 0;
  for (const int delayMs : {20, 40, 60, 80, 100}) {
    SCOPED_TRACE(delayMs);
    const std::string out = Path("out" + std::to_string(delayMs));
    ASSERT_TRUE(fs::create_directory(out));
    std::vector<std::string> args{"convert", "-q", "-j", "8", "-o", out};
    args.insert(args.end(), sources.begin(), sources.end());
    const pid_t pid =
        Start(Launch{args,
                     {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_NO_TMPFILE=1",
                      "ASAN_OPTIONS=verify_asan_link_order=0"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const CliResult run = Finish(pid);
    if (run.signal == 0) continue;  // the batch was over before the signal came
    ++interrupted;
    EXPECT_EQ(run.signal, SIGINT) << run.err;
    for (const std::string& name : Entries(out)) {
      if (name[0] == '.') {
        ADD_FAILURE() << "a temporary file stayed: " << name;
      } else {
        EXPECT_EQ(ReadFileBytes(out + "/" + name), converted) << name;
      }
    }
  }
  EXPECT_GT(interrupted, 0) << "every batch ended before its signal";
}

// "-" is standard input as the source and standard output as the
// destination; what comes out is the library's conversion either way.
TEST_F(ConvertCmd, DashIsStdinStdout) {
  Wav wav;
  wav.samples = 100000;
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), wav.Build()));
  const Bytes expected = LibraryConversion(Path("a.wav"));

  Shell("cat a.wav | \"$CLI\" convert - piped-in.aiff");
  EXPECT_EQ(ReadFileBytes(Path("piped-in.aiff")), expected);
  Shell("\"$CLI\" convert a.wav - | cat > piped-out.aiff");
  EXPECT_EQ(ReadFileBytes(Path("piped-out.aiff")), expected);
  Shell("cat a.wav | \"$CLI\" convert - - | cat > both.aiff");
  EXPECT_EQ(ReadFileBytes(Path("both.aiff")), expected);

  // Standard input a file, at its start or part-way through it.
  Launch fromFile{{"convert", "-", Path("from-file.aiff")}};
  fromFile.stdinPath = Path("a.wav");
  EXPECT_EQ(Cli(fromFile).exitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path("from-file.aiff")), expected);
  ASSERT_TRUE(WriteFileBytes(Path("prefixed"),
                             zaiff_test::Concat(Bytes(100, 'x'), ReadFileBytes(Path("a.wav")))));
  Launch fromMiddle{{"convert", "-", Path("from-middle.aiff")}};
  fromMiddle.stdinPath = Path("prefixed");
  fromMiddle.stdinOffset = 100;
  const CliResult middle = Cli(fromMiddle);
  EXPECT_EQ(middle.exitCode, 0) << middle.err;
  EXPECT_EQ(ReadFileBytes(Path("from-middle.aiff")), expected);

  // A refusal through a pipe names standard input and writes nothing.
  EXPECT_EQ(ShellStatus("echo no sound | \"$CLI\" convert - refused.aiff 2> err.txt"), 1);
  EXPECT_THAT(
      ReadText(Path("err.txt")),
      HasSubstr("zorvane-aiff: standard input: refused: not a sound file: it seems to be text"));
  EXPECT_FALSE(fs::exists(Path("refused.aiff")));

  // No name to give a stream's output in a directory.
  const CliResult batch = Cli({"convert", "-", "-o", Dir()});
  EXPECT_EQ(batch.exitCode, 1);
  EXPECT_THAT(batch.err, HasSubstr("standard input: refused: has no name to give its output"));
}

// The library reads the very file that was checked: a source renamed over
// while its header is read is not converted unchecked in its place.
TEST_F(ConvertCmd, CheckedFileIsConverted) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  ASSERT_TRUE(fs::copy_file(Path("a.wav"), Path("checked.wav")));
  ASSERT_TRUE(WriteFileBytes(Path("other.wav"), With([](Wav& w) {
                                                  w.bits = 16;
                                                  w.samples = 500;
                                                }).Build()));
  Launch launch{{"convert", Path("a.wav"), Path("a.aiff")}};
  // The first read of a.wav waits, and a.wav is another file when it ends.
  launch.env = {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + Path("a.wav"),
                "ZAIFF_FAULT_READ_DELAY_US=500000", "ASAN_OPTIONS=verify_asan_link_order=0"};
  const pid_t pid = Start(launch);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(rename(Path("other.wav").c_str(), Path("a.wav").c_str()), 0);
  const CliResult run = Finish(pid);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(Path("a.aiff")), LibraryConversion(Path("checked.wav")));
}

// Standard input that may be read but not opened again by name (another
// user's file, /proc/self/fd/0 denied) is read as a stream is.
TEST_F(ConvertCmd, UnreopenableStdinCopied) {
  Wav wav;
  wav.samples = 100000;
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), wav.Build()));
  Launch launch{{"convert", "-", Path("a.aiff")}};
  launch.stdinPath = Path("a.wav");
  launch.env = {"LD_PRELOAD=" + std::string(kFaultsPreload),
                "ZAIFF_FAULT_DENY_OPEN=/proc/self/fd/0", "ASAN_OPTIONS=verify_asan_link_order=0"};
  const CliResult run = Cli(launch);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFileBytes(Path("a.aiff")), LibraryConversion(Path("a.wav")));
}

TEST_F(ConvertCmd, ClosedStdoutNamed) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  Launch closed{{"convert", Path("a.wav"), "-"}};
  closed.inChild = [] { close(STDOUT_FILENO); };
  const CliResult run = Cli(closed);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "zorvane-aiff: standard output is closed\n");
}

// Of many -n conversions onto one name at once, exactly one makes the file
// and it is whole; the others say it exists. Where the file system has no
// unnamed files the same holds, and no temporary file is left.
TEST_F(ConvertCmd, NoClobberOneWriterWins) {
  Wav wav;
  wav.samples = 4 << 20;
  ASSERT_TRUE(WriteFileBytes(Path("big.wav"), wav.Build()));
  const Bytes expected = LibraryConversion(Path("big.wav"));
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    fs::remove_all(Path("out"));
    ASSERT_TRUE(fs::create_directory(Path("out")));
    const std::string preload = named ? "LD_PRELOAD='" + std::string(kFaultsPreload) +
                                            "' ZAIFF_FAULT_NO_TMPFILE=1 "
                                            "ASAN_OPTIONS=verify_asan_link_order=0 "
                                      : "";
    Shell("for i in $(seq 16); do (" + preload +
          "\"$CLI\" convert -n big.wav out/same.aiff 2> err$i; echo $? > status$i) & done; wait");
    int won = 0;
    for (int i = 1; i <= 16; ++i) {
      const std::string status = ReadText(Path("status" + std::to_string(i)));
      const std::string err = ReadText(Path("err" + std::to_string(i)));
      if (status == "0\n") {
        ++won;
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(status, "1\n");
        EXPECT_EQ(err,
                  "zorvane-aiff: out/same.aiff: refused: exists; not overwritten "
                  "(--no-clobber)\n");
      }
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{"same.aiff"});
    EXPECT_EQ(ReadFileBytes(Path("out/same.aiff")), expected);
  }
  // A new file's mode is what a plain open gives it.
  fs::remove(Path("out/same.aiff"));
  Launch masked{{"convert", "-n", Path("big.wav"), Path("out/same.aiff")}};
  masked.inChild = [] { umask(027); };
  ASSERT_EQ(Cli(masked).exitCode, 0);
  struct stat st;
  ASSERT_EQ(stat(Path("out/same.aiff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Written through the descriptor at its offset: what the shell put before
// and after stays, and ">>" appends.
TEST_F(ConvertCmd, StdoutWrittenInPlace) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  const Bytes aiff = LibraryConversion(Path("a.wav"));
  auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };

  Shell("{ echo BEFORE; \"$CLI\" convert a.wav -; echo AFTER; } > grouped.out");
  EXPECT_EQ(ReadFileBytes(Path("grouped.out")),
            zaiff_test::Concat(zaiff_test::Concat(text("BEFORE\n"), aiff), text("AFTER\n")));

  ASSERT_TRUE(WriteFileBytes(Path("log"), text("LOG\n")));
  Launch appending{{"convert", Path("a.wav"), "-"}};
  appending.stdoutPath = Path("log");
  appending.appendStdout = true;
  EXPECT_EQ(Cli(appending).exitCode, 0);
  EXPECT_EQ(ReadFileBytes(Path("log")), zaiff_test::Concat(text("LOG\n"), aiff));
}

TEST_F(ConvertCmd, NoBinaryToTerminal) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  const CliResult out = OnTerminal({"convert", Path("a.wav"), "-"});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_THAT(out.out, HasSubstr("standard output: refused: is a terminal"));
  EXPECT_THAT(out.out, Not(HasSubstr("FORM")));
  const CliResult in = OnTerminal({"convert", "-", Path("b.aiff")});
  EXPECT_EQ(in.exitCode, 1);
  EXPECT_THAT(in.out, HasSubstr("standard input: is a terminal"));
  EXPECT_FALSE(fs::exists(Path("b.aiff")));
}

// A conversion ended by a signal dies of it and leaves the directory as it
// was: no temporary file, and the old destination untouched.
TEST_F(ConvertCmd, SignalLeavesNothing) {
  // Long enough to be caught mid-way: reads of the source are slowed down.
  Wav wav;
  wav.samples = 8 << 20;
  ASSERT_TRUE(fs::create_directory(Path("in")));
  ASSERT_TRUE(fs::create_directory(Path("out")));
  ASSERT_TRUE(WriteFileBytes(Path("in/first.wav"), Wav{}.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("in/long.wav"), wav.Build()));
  const std::vector<std::string> slow = {
      "LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + Path("in/long.wav"),
      "ZAIFF_FAULT_READ_DELAY_US=100000", "ASAN_OPTIONS=verify_asan_link_order=0"};
  const std::vector<std::string> named = {"ZAIFF_FAULT_NO_TMPFILE=1"};

  const struct {
    int signal;
    bool namedTemporary;  // the file system cannot make unnamed files
    bool batch;           // the long file is the second of two
  } cases[] = {
      {SIGINT, true, false},  {SIGTERM, true, false},   {SIGHUP, true, false},
      {SIGQUIT, true, false}, {SIGUSR1, true, false},   {SIGUSR2, true, false},
      {SIGALRM, true, false}, {SIGVTALRM, true, false}, {SIGPROF, true, false},
      {SIGXCPU, true, false}, {SIGPWR, true, false},    {SIGPIPE, true, false},
      {SIGPOLL, true, false}, {SIGTERM, true, true},    {SIGINT, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.namedTemporary ? " named" : " unnamed") +
                 (c.batch ? " batch" : ""));
    fs::remove_all(Path("out"));
    ASSERT_TRUE(fs::create_directory(Path("out")));
    ASSERT_TRUE(WriteFileBytes(Path("out/long.aiff"), Bytes{'o', 'l', 'd'}));
    Launch launch{
        c.batch ? std::vector<std::string>{"convert", "-o", Path("out"), Path("in/first.wav"),
                                           Path("in/long.wav")}
                : std::vector<std::string>{"convert", Path("in/long.wav"), Path("out/long.aiff")}};
    launch.env = slow;
    if (c.namedTemporary) launch.env.insert(launch.env.end(), named.begin(), named.end());
    const pid_t pid = Start(launch);
    // Under way: the long file's named temporary file is there, or (unnamed)
    // some of its slowed reads have passed.
    bool underWay = false;
    for (int i = 0; i < 500 && !underWay; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const std::string& e : Entries(Path("out"))) underWay |= e.rfind(".long.aiff.", 0) == 0;
      underWay |= !c.namedTemporary && i == 50;
    }
    EXPECT_TRUE(underWay) << "no temporary file appeared";
    ASSERT_EQ(kill(pid, c.signal), 0);
    const CliResult run = Finish(pid);
    EXPECT_EQ(run.signal, c.signal) << run.err;
    std::vector<std::string> expected{"long.aiff"};
    if (c.batch) expected.insert(expected.begin(), "first.aiff");
    EXPECT_EQ(Entries(Path("out")), expected);
    EXPECT_EQ(ReadFileBytes(Path("out/long.aiff")), (Bytes{'o', 'l', 'd'}));
  }
}

// A signal the tool was started with ignored (nohup, a shell's background
// job) stays ignored through a conversion, which goes on to the end.
TEST_F(ConvertCmd, SignalIgnoredAtStartStays) {
  Wav wav;
  wav.samples = 2 << 20;
  const Bytes source = wav.Build();
  ASSERT_TRUE(WriteFileBytes(Path("long.wav"), source));
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    fs::remove(Path("long.aiff"));
    Launch launch{{"convert", Path("long.wav"), Path("long.aiff")}};
    launch.env = {"LD_PRELOAD=" + std::string(kFaultsPreload),
                  "ZAIFF_FAULT_PATH=" + Path("long.wav"), "ZAIFF_FAULT_READ_DELAY_US=100000",
                  "ASAN_OPTIONS=verify_asan_link_order=0"};
    launch.inChild = [signal] { ::signal(signal, SIG_IGN); };
    const pid_t pid = Start(launch);
    // Past the start, where the handlers are set: some slowed reads are done.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(pid, signal), 0);
    const CliResult run = Finish(pid);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(fs::file_size(Path("long.aiff")), source.size() + 10);
  }
}

// A write past the file size limit fails that one conversion with EFBIG,
// leaving nothing behind, and the batch goes on with the sources that fit.
TEST_F(ConvertCmd, SizeLimitFailsOnlyBigFile) {
  Wav big;
  big.samples = 300000;
  ASSERT_TRUE(WriteFileBytes(Path("big.wav"), big.Build()));
  ASSERT_TRUE(WriteFileBytes(Path("small.wav"), Wav{}.Build()));
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    fs::remove_all(Path("out"));
    ASSERT_TRUE(fs::create_directory(Path("out")));
    Launch launch{{"convert", "-j", "1", "-o", Path("out"), Path("big.wav"), Path("small.wav")}};
    if (named) {
      launch.env = {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_NO_TMPFILE=1",
                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    }
    launch.inChild = [] {
      const struct rlimit small = {100000, 100000};
      setrlimit(RLIMIT_FSIZE, &small);
    };
    const CliResult run = Cli(launch);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("out/big.aiff: cannot write: File too large"));
    EXPECT_THAT(run.err, HasSubstr("1 converted, 0 refused, 1 failed"));
    EXPECT_EQ(Entries(Path("out")), std::vector<std::string>{"small.aiff"});
    EXPECT_EQ(ReadFileBytes(Path("out/small.aiff")), LibraryConversion(Path("small.wav")));
  }
}

// In a folder all users share, a link or file another user owns could have
// been planted to be written through: convert and record refuse it and say
// whose it is and why; the caller's own link there is followed.
TEST_F(ConvertCmd, PlantedInSharedRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving links and files to another user needs root";
  const uid_t nobody = 65534;
  const std::string shared = Path("s");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(Path("home").c_str(), 0755), 0);
  const Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
  ASSERT_TRUE(WriteFileBytes(Path("home/profile"), secret));
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  ASSERT_EQ(symlink("../home/profile", Path("s/take.aiff").c_str()), 0);
  ASSERT_EQ(lchown(Path("s/take.aiff").c_str(), nobody, nobody), 0);
  ASSERT_TRUE(WriteFileBytes(Path("s/their.aiff"), secret));
  ASSERT_EQ(chown(Path("s/their.aiff").c_str(), nobody, nobody), 0);
  ASSERT_TRUE(WriteFileBytes(Path("home/mine.aiff"), secret));
  ASSERT_EQ(symlink("../home/mine.aiff", Path("s/mine.aiff").c_str()), 0);

  const std::string why =
      " in " + shared + ", a folder all users share, where anyone could have put it; ";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"convert", Path("a.wav"), Path("s/take.aiff")},
       Path("s/take.aiff") + ": is a link of user nobody" + why + "not followed"},
      {{"record", "-d", "1", "-D", "null", Path("s/take.aiff")},
       Path("s/take.aiff") + ": is a link of user nobody" + why + "not followed"},
      {{"convert", Path("a.wav"), Path("s/their.aiff")},
       Path("s/their.aiff") + ": is a file of user nobody" + why + "not written"},
      {{"record", "-d", "1", "-D", "null", Path("s/their.aiff")},
       Path("s/their.aiff") + ": is a file of user nobody" + why + "not written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "zorvane-aiff: " + c.err + "\n");
  }
  EXPECT_EQ(ReadFileBytes(Path("home/profile")), secret);
  EXPECT_EQ(ReadFileBytes(Path("s/their.aiff")), secret);

  const CliResult own = Cli({"convert", Path("a.wav"), Path("s/mine.aiff")});
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(ReadFileBytes(Path("home/mine.aiff")), LibraryConversion(Path("a.wav")));
}

}  // namespace
}  // namespace zaiff_cli_test
