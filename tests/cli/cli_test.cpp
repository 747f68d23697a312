// The zorvane-aiff binary as a user runs it: exit codes, warnings and
// messages on stderr, what it writes, and that its conversions are the
// library's own.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zorvaneaiff.h"

#ifndef ZAIFF_CLI_PATH
#error "ZAIFF_CLI_PATH must name the zorvane-aiff binary"
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zaiff_test::Bytes;
using zaiff_test::Ramp;
using zaiff_test::ReadFileBytes;
using zaiff_test::U16;

// Runs the built binary in a child process on files made in a scratch directory, then checks its
// exit code, its messages and the bytes it leaves. Tests write a WAV or an unfinished recording,
// call Cli, and compare with literal text or with a direct call of the library. Cli is Start
// followed by Finish; the signal test uses the two apart so that it can act while the tool runs.
// Output passes through two fixed scratch files, so one run must be finished before the next
// starts. An exit code of -1 means that the tool did not exit by itself or could not be forked.
struct CliResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A missing file gives an empty string, so a check on the text fails instead of the read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests use the size of the result as the number of messages. A final newline adds no entry, but a
// blank line in the middle does.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Low byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
// Copies exactly four bytes and no terminator, so id must have at least four characters.
void PutId(Bytes& b, const char* id) {
  b.insert(b.end(), id, id + 4);
}

// A WAV file built field by field, so that each case can break one thing.
struct Wav {
  const char* riff = "RIFF";
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint16_t bits = 8;
  uint32_t rate = 11025;
  uint32_t fmtSize = 16;  // more than 16 appends zero bytes to fmt
  // When set, the tag written is 0xFFFE whatever the tag field says, and fmtSize must be at least
  // 25 to hold the sub-format byte.
  bool extensiblePcm = false;
  bool listBeforeData = false;
  size_t samples = 1000;
  int64_t dataSizeDelta = 0;  // added to the true data size in the data chunk's field
  size_t trailing = 0;        // bytes of an extra chunk after the data

  // With the defaults, fmt stands at byte 12, data at 36 and the samples at 44, which gives 1044
  // bytes and a RIFF size of 1036. The fields are not checked against each other, since
  // contradictions between them are what the tests want.
  Bytes Build() const {
    Bytes b;
    PutId(b, riff);
    // A stand-by zero; the size is copied over it once the whole file is built.
    PutLE32(b, 0);
    PutId(b, "WAVE");
    PutId(b, "fmt ");
    PutLE32(b, fmtSize);
    Bytes fmt;
    PutLE16(fmt, extensiblePcm ? 0xFFFE : tag);
    PutLE16(fmt, channels);
    PutLE32(fmt, rate);
    // Multiplied out before the division: 8000 Hz, 2 channels and 16 bits give 256000 / 8 = 32000
    // bytes per second.
    PutLE32(fmt, rate * channels * bits / 8);
    PutLE16(fmt, static_cast<uint16_t>(channels * bits / 8));
    PutLE16(fmt, bits);
    // Cuts or pads to the declared size, so that the next chunk starts where the header says. With
    // 14, the two bytes of the sample width just written are lost.
    fmt.resize(fmtSize, 0);
    if (extensiblePcm) fmt[24] = 1;  // sub-format tag PCM
    b.insert(b.end(), fmt.begin(), fmt.end());
    if (listBeforeData) {
      PutId(b, "LIST");
      // The body is three four-byte items, INFO, ISFT and a zero size. With its head the chunk
      // moves the samples 20 bytes further on, from 44 to 64.
      PutLE32(b, 12);
      PutId(b, "INFO");
      PutId(b, "ISFT");
      PutLE32(b, 0);
    }
    PutId(b, "data");
    // Only the declared size is shifted by the delta; the number of samples written stays the
    // same. The sum is signed, so a negative delta works too.
    PutLE32(b, static_cast<uint32_t>(static_cast<int64_t>(samples) + dataSizeDelta));
    const Bytes data = Ramp(samples, 0x80);
    b.insert(b.end(), data.begin(), data.end());
    // The value counts the 8-byte chunk head, so anything below 8 adds no chunk. A value of 20
    // adds 20 bytes: the head and 12 bytes of filling.
    if (trailing >= 8) {
      PutId(b, "junk");
      PutLE32(b, static_cast<uint32_t>(trailing - 8));
      b.resize(b.size() + trailing - 8, 0x11);
    }
    const uint32_t riffSize = static_cast<uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riffSize, 4);  // little-endian hosts only, as the tests run
    return b;
  }
};

class CliTest : public zaiff_test::ScratchDir {
 protected:
  // Starts the binary with the arguments; its output goes through files so
  // that neither stream can fill a pipe and stall it.
  pid_t Start(const std::vector<std::string>& args) {
    // The strings must outlive argv, which points into them, so nothing may be added to this
    // vector once the pointers are taken.
    std::vector<std::string> all{ZAIFF_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork, so that the child has just system calls left to make.
    const std::string outPath = Path(".stdout"), errPath = Path(".stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard input is left as the test has it. An exit code of 127 tells a failed redirection
      // apart from the codes 0, 1 and 2 that the tests expect of the tool.
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit keeps the child from going on as a second copy of the
      // test program.
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    return pid;
  }

  CliResult Finish(pid_t pid, int timeoutSeconds = 30) {
    CliResult run;
    int status = 0;
    // A tool that does not end by itself is a failure, not a hung test run.
    pid_t done = 0;
    // waitpid gives 0 while the tool runs, so the loop looks again every 10 ms; the limit of 30
    // seconds makes 3000 rounds. A pid of -1 from a failed fork skips the wait.
    for (int i = 0;
         pid > 0 && i < timeoutSeconds * 100 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0 && done == 0) {
      ADD_FAILURE() << "zorvane-aiff still running after " << timeoutSeconds << " s; killed";
      kill(pid, SIGKILL);
      // Waits without a limit, since SIGKILL cannot be ignored, and so leaves no zombie behind.
      waitpid(pid, &status, 0);
    }
    // After a timeout done is still 0, so a killed tool keeps the -1 even though status has been
    // filled in.
    if (done == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    // Read after the child has ended, when the files hold all that it wrote.
    run.out = ReadText(Path(".stdout"));
    run.err = ReadText(Path(".stderr"));
    return run;
  }

  CliResult Cli(const std::vector<std::string>& args) { return Finish(Start(args)); }

  // What the library itself makes of source, for comparison with the tool's file.
  Bytes LibraryConversion(const std::string& source) {
    // One fixed name that later calls overwrite, which is why the bytes are returned and not the
    // path.
    const std::string reference = Path(".reference.aiff");
    EXPECT_EQ(Wave2Aiff(U16(source).c_str(), U16(reference).c_str()), AIFF_OK);
    return ReadFileBytes(reference);
  }
};

// ---------------------------------------------------------------------------
// Exit codes and the usage.

struct UsageCase {
  // The arguments follow the binary's name. The two text fields are fragments to look for in a
  // stream, not its full contents.
  std::vector<std::string> args;
  int exitCode;
  const char* stdoutHas;
  const char* stderrHas;
};

TEST_F(CliTest, ExitCodesAndUsage) {
  const UsageCase cases[] = {
      {{}, 2, "", "no command"},
      {{"frobnicate"}, 2, "", "unknown command"},
      {{"convert"}, 2, "", "usage:"},
      {{"convert", "a.wav"}, 2, "", "usage:"},
      {{"convert", "a.wav", "b.aiff", "c.aiff"}, 2, "", "usage:"},
      {{"convert", "a.wav", "-o"}, 2, "", "-o needs a directory"},
      {{"convert", "-o", "dir"}, 2, "", "no source files"},
      {{"convert", "a.wav", "-o", "d1", "-o", "d2"}, 2, "", "-o given twice"},
      {{"convert", "--bogus", "a.wav", "b.aiff"}, 2, "", "unknown option --bogus"},
      {{"info"}, 2, "", "usage:"},
      {{"info", "a", "b"}, 2, "", "usage:"},
      {{"repair"}, 2, "", "usage:"},
      {{"--help"}, 0, "usage:", ""},
      {{"convert", "--help"}, 0, "usage:", ""},
      {{"--version"}, 0, "1.0.0.1", ""},
      {{"info", "/nonexistent/x.wav"}, 1, "", "/nonexistent/x.wav: cannot read"},
      {{"repair", "/nonexistent/x.aiff"}, 1, "", "/nonexistent/x.aiff: cannot open"},
  };
  // Separates two kinds of failure: 2 for a command line that makes no sense, which also prints
  // the usage, and 1 for a command that was understood but could not be carried out.
  for (const UsageCase& c : cases) {
    const CliResult run = Cli(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_THAT(run.out, HasSubstr(c.stdoutHas));
    EXPECT_THAT(run.err, HasSubstr(c.stderrHas));
    if (c.exitCode == 2) {
      EXPECT_THAT(run.err, HasSubstr("usage: zorvane-aiff convert"));
    }
    // One line means that a failure while running does not bring up the usage text.
    if (c.exitCode == 1) {
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
  }
}

// ---------------------------------------------------------------------------
// Warnings before a conversion, and the conversion itself.

struct WarningCase {
  // Also the stem of the source and destination names, so it has to be unique among the cases and
  // fit for a file name.
  const char* name;
  Wav wav;
  std::vector<const char*> warnings;  // one fragment per expected warning line
};

// Lets a table entry state just what differs from a canonical file. Since it takes a function
// pointer, the lambdas cannot capture anything.
Wav With(void (*change)(Wav&)) {
  Wav w;
  change(w);
  return w;
}

TEST_F(CliTest, WarnsWhereTheResultDiffersAndStillConvertsAsTheLibrary) {
  // The expected numbers follow from the layout when a fixed 44-byte header is assumed. In
  // "extensible" the header is 12 + 8 + 40 + 8 = 68 bytes, so 24 of them count as samples. In
  // "shortfmt" the real data size ends at byte 41, so bytes 40 to 43 are 00 00 and the first two
  // samples, 80 81, which read as 0x81800000, or 2172649472.
  const WarningCase cases[] = {
      {"canonical", Wav{}, {}},
      {"rate22050", With([](Wav& w) { w.rate = 22050; }), {}},
      {"rate44100", With([](Wav& w) { w.rate = 44100; }), {}},
      {"rifx", With([](Wav& w) { w.riff = "RIFX"; }), {"not a RIFF/WAVE file"}},
      {"stereo16",
       With([](Wav& w) { w.channels = 2, w.bits = 16; }),
       {"not 8-bit mono PCM (format tag 1, 2 channels, 16 bits)"}},
      {"float", With([](Wav& w) { w.tag = 3, w.bits = 32; }), {"not 8-bit mono PCM (format tag 3"}},
      {"extensible",
       With([](Wav& w) { w.extensiblePcm = true, w.fmtSize = 40; }),
       {"header is 68 bytes, longer than 44; its last 24 bytes become samples",
        "data size 0 (byte 40) disagrees with the 1024 bytes after byte 44"}},
      {"listchunk",
       With([](Wav& w) { w.listBeforeData = true; }),
       {"header is 64 bytes, longer than 44; its last 20 bytes become samples",
        "data size 12 (byte 40) disagrees with the 1020 bytes after byte 44"}},
      {"shortfmt",
       With([](Wav& w) { w.fmtSize = 14; }),
       {"no usable fmt chunk", "data starts at byte 42; its first 2 bytes are taken as header",
        "data size 2172649472 (byte 40) disagrees with the 998 bytes after byte 44"}},
      {"rate8000",
       With([](Wav& w) { w.rate = 8000; }),
       {"rate 8000 Hz will be declared as 44100 Hz"}},
      {"rate48000",
       With([](Wav& w) { w.rate = 48000; }),
       {"rate 48000 Hz will be declared as 44100 Hz"}},
      {"sizetoolarge",
       With([](Wav& w) { w.dataSizeDelta = 500; }),
       {"data size 1500 (byte 40) disagrees with the 1000 bytes after byte 44"}},
      {"trailingchunk",
       With([](Wav& w) { w.trailing = 20; }),
       {"data size 1000 (byte 40) disagrees with the 1020 bytes after byte 44"}},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Path(std::string(c.name) + ".wav");
    const std::string destination = Path(std::string(c.name) + ".aiff");
    ASSERT_TRUE(zaiff_test::WriteFileBytes(source, c.wav.Build()));
    const CliResult run = Cli({"convert", source, destination});
    // A warning does not change the exit code: the conversion still counts as a success.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    // Catches warnings too many as well as too few; the loop below then stays within the shorter
    // of the two lists.
    EXPECT_EQ(lines.size(), c.warnings.size()) << run.err;
    for (size_t i = 0; i < lines.size() && i < c.warnings.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr("warning: " + source + ": "));
      EXPECT_THAT(lines[i], HasSubstr(c.warnings[i]));
    }
    // The tool must not correct what it warns about, so even an odd source has to give the
    // library's bytes.
    EXPECT_EQ(ReadFileBytes(destination), LibraryConversion(source));
  }
}

TEST_F(CliTest, ConvertFailuresNameTheFileAndTheReason) {
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("good.wav"), Wav{}.Build()));
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("short.wav"), Bytes(10, 0x80)));
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("existing.aiff"), Bytes{1, 2, 3}));
  // Kept for the case that names the source as its own destination, which must not damage it.
  const Bytes good = ReadFileBytes(Path("good.wav"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"convert", Path("missing.wav"), Path("x.aiff")},
       Path("missing.wav") + ": cannot read source header (No such file or directory)"},
      {{"convert", Path("short.wav"), Path("existing.aiff")},
       Path("short.wav") + ": cannot read source header (10 bytes, shorter than 44)"},
      {{"convert", Path("good.wav"), Path("nodir/x.aiff")},
       Path("nodir/x.aiff") + ": destination cannot be written (No such file or directory)"},
      {{"convert", Path("good.wav"), Path("good.wav")},
       Path("good.wav") + ": destination cannot be written (it is the source file)"},
      {{"convert", Path("good.wav"), Dir()},
       Dir() + ": destination cannot be written (it is a directory)"},
      {{"convert", Path("bad\xff.wav"), Path("x.aiff")},
       Path("bad\xff.wav") + ": path is not valid UTF-8"},
      {{"convert", Path("good.wav"), Path("bad\xc0\xaf.aiff")},
       Path("bad\xc0\xaf.aiff") + ": path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 1);
    // Compares the whole of stderr, so an additional warning or the usage text would fail here
    // too.
    EXPECT_EQ(run.err, "zorvane-aiff: " + c.message + "\n");
  }
  EXPECT_EQ(ReadFileBytes(Path("good.wav")), good);
  // The source of that case has 10 bytes, fewer than the 44 of a header, and must be refused
  // before the destination is opened for writing.
  EXPECT_EQ(ReadFileBytes(Path("existing.aiff")), (Bytes{1, 2, 3}));
  // Several cases name this destination and fail because of the source, so none of them may create
  // it.
  EXPECT_FALSE(fs::exists(Path("x.aiff")));
}

TEST_F(CliTest, ConvertsNonAsciiPaths) {
  const std::string source = Path("t\xc3\xb6n \xf0\x9f\x8e\xb5.wav");  // "tön 🎵.wav"
  const std::string destination = Path("\xe9\x9f\xb3.aiff");           // "音.aiff"
  ASSERT_TRUE(zaiff_test::WriteFileBytes(source, Wav{}.Build()));
  const CliResult run = Cli({"convert", source, destination});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // An AIFF header of 54 bytes (FORM 12, COMM 26, SSND 16), then one byte for each of the 1000
  // samples.
  EXPECT_EQ(ReadFileBytes(destination).size(), 54u + 1000u);
}

TEST_F(CliTest, ConvertsManyFilesIntoADirectory) {
  ASSERT_TRUE(fs::create_directory(Path("out")));
  std::vector<std::string> args{"convert"};
  for (int i = 0; i < 25; ++i) {
    Wav w;
    // Lengths run from 100 to 988 in steps of 37 and the rates alternate, so outputs that were
    // mixed up between sources would not compare equal.
    w.samples = 100 + static_cast<size_t>(i) * 37;
    w.rate = i % 2 ? 22050 : 11025;
    const std::string source = Path("take" + std::to_string(i) + ".wav");
    ASSERT_TRUE(zaiff_test::WriteFileBytes(source, w.Build()));
    args.push_back(source);
  }
  // Without an extension there is nothing to replace, so .aiff is added to the whole name.
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("noext"), Wav{}.Build()));
  args.push_back(Path("noext"));
  // Position 3 comes after the command and the first two sources.
  args.insert(args.begin() + 3, {"-o", Path("out")});  // the option may stand between sources
  const CliResult run = Cli(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // These are plain sources at rates that bring no warning, so silence is expected.
  EXPECT_EQ(run.err, "");
  for (int i = 0; i < 25; ++i) {
    const std::string name = "take" + std::to_string(i);
    EXPECT_EQ(ReadFileBytes(Path("out/" + name + ".aiff")), LibraryConversion(Path(name + ".wav")))
        << name;
  }
  EXPECT_EQ(ReadFileBytes(Path("out/noext.aiff")), LibraryConversion(Path("noext")));
}

TEST_F(CliTest, ManyFilesGoOnPastAFailureAndReportEach) {
  ASSERT_TRUE(fs::create_directory(Path("out")));
  ASSERT_TRUE(fs::create_directory(Path("other")));
  // This file and other/a.wav share a base name, so both would become out/a.aiff. The first one
  // gets the name and the second is refused, not written over it.
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("other/a.wav"), Wav{}.Build()));
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("c.wav"), Wav{}.Build()));
  const CliResult run = Cli({"convert", Path("a.wav"), Path("missing.wav"), Path("other/a.wav"),
                             Path("c.wav"), "-o", Path("out")});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.err);
  // Two of the four sources fail, with one line for each, in the order of the arguments.
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_THAT(lines[0], HasSubstr(Path("missing.wav") + ": cannot read source header"));
  EXPECT_THAT(lines[1], HasSubstr(Path("other/a.wav") + ": not converted: " + Path("out/a.aiff") +
                                  " is already the output of " + Path("a.wav")));
  EXPECT_TRUE(fs::exists(Path("out/a.aiff")));
  // The last source comes after both failures, so its output shows that the run went on.
  EXPECT_TRUE(fs::exists(Path("out/c.aiff")));
  EXPECT_FALSE(fs::exists(Path("out/missing.aiff")));

  // The -o value is an existing regular file here, which is one failure for the run and not one
  // for each source.
  const CliResult notDir = Cli({"convert", Path("a.wav"), "-o", Path("c.wav")});
  EXPECT_EQ(notDir.exitCode, 1);
  EXPECT_EQ(notDir.err, "zorvane-aiff: " + Path("c.wav") + ": not a directory\n");
}

// ---------------------------------------------------------------------------
// info

// The recorder's placeholder header, byte for byte.
const Bytes kPlaceholder = zaiff_model::Placeholder();

// What a recording looks like when it was cut off: the placeholder header is still in front, and
// the samples behind it need not fill a whole second.
Bytes Unfinished(size_t sampleBytes) {
  Bytes b = kPlaceholder;
  const Bytes samples = Ramp(sampleBytes, 3);
  b.insert(b.end(), samples.begin(), samples.end());
  return b;
}

struct InfoCase {
  const char* name;
  // Fragments that end in a newline fix the end of the value as well, so "channels: 2\n" does not
  // match 20 channels.
  std::vector<const char*> has;
  std::vector<const char*> hasNot;
};

TEST_F(CliTest, InfoShowsHeadersFieldByField) {
  Wav stereo;
  // Two channels of two bytes make frames of 4 bytes, so 3200 bytes are 800 frames, which last
  // 0.100 s at 8000 Hz. Note that samples counts bytes here.
  stereo.channels = 2, stereo.bits = 16, stereo.rate = 8000, stereo.samples = 3200;
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("stereo.wav"), stereo.Build()));
  Wav truncated;
  // The data chunk declares 5000 bytes while 1000 follow. The RIFF size is still the true 1036, so
  // the fault lies in one field.
  truncated.dataSizeDelta = 4000;
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("truncated.wav"), truncated.Build()));
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("mono.wav"), Wav{}.Build()));
  ASSERT_EQ(Wave2Aiff(U16(Path("mono.wav")).c_str(), U16(Path("mono.aiff")).c_str()), AIFF_OK);
  // Two seconds and 5512 bytes of a third make 27562 bytes of samples, or 27616 with the header,
  // the file size that the problem line quotes.
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("unfinished.aiff"), Unfinished(2 * 11025 + 5512)));
  // The smallest unfinished recording: zero whole seconds and no partial one to mention.
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("justplaceholder.aiff"), kPlaceholder));

  const InfoCase cases[] = {
      {"stereo.wav",
       {"type: WAV\n", "chunk: \"fmt \" at offset 12, 16 bytes\n",
        "chunk: \"data\" at offset 36, 3200 bytes\n", "format: PCM (tag 1)\n", "channels: 2\n",
        "bits per sample: 16\n", "sample rate: 8000 Hz\n", "block align: 4\n", "frames: 800\n",
        "data size: 3200 bytes at offset 44\n", "duration: 0.100 s\n"},
       {"problem:"}},
      {"truncated.wav",
       {"RIFF size: 1036 bytes\n", "data size: 5000 bytes at offset 44\n",
        "problem: \"data\" chunk at offset 36 declares 5000 bytes, but only 1000 follow its head"},
       {}},
      {"mono.aiff",
       {"type: AIFF\n", "FORM size: 1046 bytes\n", "chunk: \"COMM\" at offset 12, 18 bytes\n",
        "chunk: \"SSND\" at offset 38, 1008 bytes\n", "channels: 1\n", "bits per sample: 8\n",
        "sample rate: 11025 Hz\n", "frames: 1000\n", "data size: 1000 bytes at offset 54\n",
        "duration: 0.091 s\n"},
       {"problem:", "unfinished"}},
      {"unfinished.aiff",
       {"frames: 100\n", "bits per sample: 16\n", "unfinished recording",
        "recorded: 2 whole seconds (22050 bytes) behind the placeholder, and 5512 bytes of a "
        "partial second\n",
        "repair", "problem: FORM size 246 means a file of 254 bytes, but the file is 27616"},
       {}},
      {"justplaceholder.aiff",
       {"recorded: 0 whole seconds (0 bytes) behind the placeholder\n"},
       {"partial"}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult run = Cli({"info", Path(c.name)});
    // Problems found in a file are part of the report on stdout; info still succeeds and keeps
    // stderr empty.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* s : c.has) EXPECT_THAT(run.out, HasSubstr(s));
    for (const char* s : c.hasNot) EXPECT_THAT(run.out, Not(HasSubstr(s)));
  }
}

TEST_F(CliTest, InfoRefusesWhatIsNeitherWavNorAiff) {
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("text.txt"), Bytes(100, 'x')));
  // Two bytes are too few even for a chunk id, though they start the way RIFF does.
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("tiny"), Bytes{'R', 'I'}));
  for (const char* name : {"text.txt", "tiny"}) {
    const CliResult run = Cli({"info", Path(name)});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr(Path(name) + ": not a WAV or AIFF file"));
    EXPECT_EQ(Lines(run.err).size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// repair

TEST_F(CliTest, RepairFinishesAnUnfinishedRecording) {
  const std::string path = Path("cut.aiff");
  // Integer division makes this 22050 + 5512 = 27562 bytes of samples.
  const Bytes original = Unfinished(2 * 11025 + 11025 / 2);  // 2.5 seconds
  ASSERT_TRUE(zaiff_test::WriteFileBytes(path, original));

  const CliResult run = Cli({"repair", path});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("repaired: 2 whole seconds"));

  const Bytes repaired = ReadFileBytes(path);
  // ASSERT, because the iterators below reach to byte 54 and would be invalid in a shorter file.
  // The 5512 bytes of the third second are cut off.
  ASSERT_EQ(repaired.size(), 54u + 22050u);
  EXPECT_EQ(Bytes(repaired.begin(), repaired.begin() + 54), zaiff_model::RecordingHeader(2));
  // The samples stay as they were; libsndfile reads them as the recording's seconds.
  const Bytes kept(original.begin() + 54, original.begin() + 54 + 22050);
  zaiff_test::ExpectSndfileReads(path, 11025, zaiff_test::Flipped(kept));

  // The finished file is no longer an unfinished recording.
  const CliResult again = Cli({"repair", path});
  // The header is no longer the placeholder, so a second repair is refused and must not cut or
  // rewrite anything.
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(ReadFileBytes(path), repaired);
}

TEST_F(CliTest, RepairOfShortRecordingsKeepsOnlyWholeSeconds) {
  const struct {
    size_t sampleBytes;
    // Whole seconds are rounded down: 3 * 11025 - 1 = 33074 bytes are one short of three seconds,
    // so 22050 are kept. With less than one second just the 54-byte header remains.
    size_t expectedLength;
  } cases[] = {{0, 54}, {100, 54}, {11025, 54 + 11025}, {3 * 11025 - 1, 54 + 2 * 11025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleBytes);
    // The same name in each round; the file is written anew before each repair.
    const std::string path = Path("r.aiff");
    ASSERT_TRUE(zaiff_test::WriteFileBytes(path, Unfinished(c.sampleBytes)));
    const CliResult run = Cli({"repair", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const Bytes repaired = ReadFileBytes(path);
    EXPECT_EQ(repaired.size(), c.expectedLength);
    const CliResult info = Cli({"info", path});
    // A sample is one byte in one channel, so the frames equal the bytes after the header, for
    // example 22104 - 54 = 22050.
    EXPECT_THAT(info.out, HasSubstr("frames: " + std::to_string(c.expectedLength - 54) + "\n"));
    // The sizes in the new header must agree with the shortened file, or info would report them.
    EXPECT_THAT(info.out, Not(HasSubstr("problem:")));
  }
}

TEST_F(CliTest, RepairRefusesAnythingElseAndLeavesItUnchanged) {
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("mono.wav"), Wav{}.Build()));
  // A finished conversion: a valid AIFF file, but one whose header is not the placeholder.
  ASSERT_EQ(Wave2Aiff(U16(Path("mono.wav")).c_str(), U16(Path("normal.aiff")).c_str()), AIFF_OK);
  Bytes almost = Unfinished(30000);
  // Bytes 26 and 27 hold the sample size, high byte first, so this changes 16 to 8. One differing
  // byte is enough for a refusal.
  almost[27] = 0x08;  // sample size 8: looks like a final header with wrong sizes
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("almost.aiff"), almost));
  // The first 40 of the placeholder's 54 bytes: a matching start does not make an unfinished
  // recording.
  ASSERT_TRUE(zaiff_test::WriteFileBytes(Path("short.aiff"),
                                         Bytes(kPlaceholder.begin(), kPlaceholder.begin() + 40)));
  for (const char* name : {"normal.aiff", "mono.wav", "almost.aiff", "short.aiff"}) {
    SCOPED_TRACE(name);
    const Bytes before = ReadFileBytes(Path(name));
    const CliResult run = Cli({"repair", Path(name)});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "zorvane-aiff: " + Path(name) +
                           ": not an unfinished recording (its header is not the recorder's "
                           "placeholder); left unchanged\n");
    // Repair works on the file itself, so a refusal has to come before the first write.
    EXPECT_EQ(ReadFileBytes(Path(name)), before);
  }
  // Refused for its kind and not for its header, hence the different message.
  const CliResult device = Cli({"repair", "/dev/null"});
  EXPECT_EQ(device.exitCode, 1);
  EXPECT_THAT(device.err, HasSubstr("/dev/null: not a regular file"));
}

// ---------------------------------------------------------------------------
// record. ALSA's "null" PCM stands in for a capture device: it hands out
// silence as fast as it is read, so seconds arrive without waiting for them.

// The seconds the tool says it recorded, or -1 when it says nothing of them.
long RecordedSeconds(const std::string& out, const std::string& path) {
  // Includes the colon and the space, so the number starts right behind it. An error line starts
  // with the program's name and gives -1.
  const std::string prefix = path + ": ";
  if (out.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t end = 0;
  // end becomes the count of characters read: for "2 whole seconds" it is 1, and the unit is
  // looked for from there. If no number follows the prefix, stol throws and the test fails.
  const long n = std::stol(out.substr(prefix.size()), &end);
  const std::string unit = " whole second";
  // Compares the singular only, which is also the beginning of "whole seconds", so both forms
  // match.
  return out.compare(prefix.size() + end, unit.size(), unit) == 0 ? n : -1;
}

// A finished recording of exactly `seconds`: its size, and its header as libsndfile reads it.
void ExpectFinishedRecording(const std::string& path, long seconds) {
  // Stops at the -1 from RecordedSeconds before it is converted to an unsigned size below.
  ASSERT_GE(seconds, 0);
  const Bytes file = ReadFileBytes(path);
  // Two seconds, for example, must give 54 + 22050 = 22104 bytes. ASSERT also ensures that there
  // are 54 bytes to skip in the next step.
  ASSERT_EQ(file.size(), 54u + static_cast<size_t>(seconds) * 11025u);
  zaiff_test::ExpectSndfileReads(path, 11025,
                                 zaiff_test::Flipped(Bytes(file.begin() + 54, file.end())));
}

TEST_F(CliTest, RecordUsageAndStartFailures) {
  const UsageCase usage[] = {
      {{"record"}, 2, "", "record: give one OUT.aiff"},
      {{"record", "a.aiff", "b.aiff"}, 2, "", "record: give one OUT.aiff"},
      {{"record", "a.aiff", "--seconds"}, 2, "", "--seconds needs a value"},
      {{"record", "a.aiff", "--seconds", "0"}, 2, "", "from 1 on, not \"0\""},
      {{"record", "a.aiff", "--seconds", "2.5"}, 2, "", "from 1 on, not \"2.5\""},
      {{"record", "a.aiff", "--seconds", "-1"}, 2, "", "from 1 on, not \"-1\""},
      {{"record", "a.aiff", "-D"}, 2, "", "-D needs a value"},
      {{"record", "a.aiff", "--loud"}, 2, "", "unknown option --loud"},
  };
  for (const UsageCase& c : usage) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr(c.stderrHas));
    EXPECT_THAT(run.err, HasSubstr("usage: zorvane-aiff convert"));
  }
  // A relative name, looked up in the directory that the test and the tool share: a refused
  // command line must not have created the file.
  EXPECT_FALSE(fs::exists("a.aiff"));

  const struct {
    std::string path;
    std::string message;
  } failures[] = {
      {Path("x.aiff"), "no capture device (ALSA device \"nonexistent_pcm\")"},
      {Path("nodir/x.aiff"), "cannot create the file (No such file or directory)"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    // The device is missing in both cases. In the second the directory is missing too, and the
    // message about the file shows that the destination is tried before the device.
    const CliResult run = Cli({"record", c.path, "-D", "nonexistent_pcm"});
    EXPECT_EQ(run.exitCode, 1);
    // One line: the capture layer keeps alsa-lib's own complaints quiet.
    EXPECT_EQ(Lines(run.err),
              std::vector<std::string>{"zorvane-aiff: " + c.path + ": " + c.message});
    EXPECT_FALSE(fs::exists(c.path)) << "a failed start leaves no file behind";
  }
}

TEST_F(CliTest, RecordStopsOnceTheSecondsAreIn) {
  const std::string path = Path("take.aiff");
  const CliResult run = Cli({"record", path, "--seconds", "2", "-D", "null"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The progress line contains this word, and stderr is a file here, so the word must not appear.
  EXPECT_THAT(run.err, Not(HasSubstr("recording"))) << "no progress line off a terminal";
  const long seconds = RecordedSeconds(run.out, path);
  // At least, not exactly: the null device delivers faster than real time, so further seconds may
  // be in the file before the stop takes effect.
  EXPECT_GE(seconds, 2) << run.out;
  // Checks against the number reported, not the number asked for, so summary and file have to
  // agree.
  ExpectFinishedRecording(path, seconds);
}

TEST_F(CliTest, RecordStopsOnSigintSigtermAndSighup) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    // A name for each signal, so that the wait below cannot be satisfied by the file of an earlier
    // round.
    const std::string path = Path("take" + std::to_string(signal) + ".aiff");
    const pid_t pid = Start({"record", path, "-D", "null"});
    // The handlers are in place before the recorder writes its placeholder.
    std::error_code ec;
    // Waits up to 10 seconds for the 54-byte header. The check of ec is needed because file_size
    // returns the largest possible value on an error, which would pass as big enough while the
    // file does not exist.
    for (int i = 0; i < 1000 && !(fs::file_size(path, ec) >= 54 && !ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fs::file_size(path, ec), 54u) << "the recording never started";
    // Gives the recorder some time to put samples behind the header before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(pid, signal), 0);
    // Short: a tool that missed the signal would fill the disk from the null device.
    const CliResult run = Finish(pid, 5);
    // A stop by signal is a normal end: the tool handles it, writes its header and exits with 0.
    // Had the signal killed it, the exit code would be -1.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectFinishedRecording(path, RecordedSeconds(run.out, path));
  }
}

TEST_F(CliTest, RecordShowsProgressOnATerminal) {
  const std::string path = Path("take.aiff");
  // Started by hand instead of through Start, which sends the output to files, where no progress
  // line is shown.
  std::vector<std::string> all{ZAIFF_CLI_PATH, "record", path, "--seconds", "1", "-D", "null"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int terminal = -1;
  // The child gets the new terminal as all three standard streams, so progress and summary arrive
  // mixed in one text.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string seen;
  char block[512];
  // Reads until the terminal is hung up, which Linux reports as an error and not as an end of
  // file, so both end the loop. Waiting for the child first could block, as the tool stalls once
  // the terminal's buffer is full.
  for (ssize_t n; (n = read(terminal, block, sizeof block)) > 0;)
    seen.append(block, static_cast<size_t>(n));
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Prints what the terminal showed if the tool failed, since no output file exists to look at.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // The carriage return in front takes the cursor back to the start of the line, so that an update
  // overwrites the one before.
  EXPECT_THAT(seen, HasSubstr("\rrecording " + path + ": 0 s"));
  EXPECT_THAT(seen, HasSubstr("whole second"));
}

}  // namespace
