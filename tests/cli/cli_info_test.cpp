// SPDX-License-Identifier: MIT
// zorvane-aiff info and repair: headers field by field and as JSON, many
// files at once, standard input, unfinished recordings, a file still being
// recorded, and reports that cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_support.h"
#include "zorvaneaiff.h"

namespace zaiff_cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zaiff_test::ReadFileBytes;
using zaiff_test::U16;
using zaiff_test::WriteFileBytes;

// One row of the field-by-field table: a fixture file, text its report must contain and text it
// must not. Each string is searched for on its own, so the order of the report's lines is not
// checked.
struct InfoCase {
  const char* name;
  std::vector<const char*> has;
  std::vector<const char*> hasNot;
};

// Writes one input of each kind the info tests need before every test. The repair and lock tests
// further down run on plain CliTool and write their own files, so a change here does not reach
// them.
class InfoCmd : public CliTool {
 protected:
  void SetUp() override {
    // An override replaces the base set-up, so it has to be called by hand.
    CliTool::SetUp();
    Wav stereo;
    // The sample count is in bytes, not frames: 3200 bytes at a block align of 4 are 800 frames,
    // which at 8000 Hz last 0.100 s.
    stereo.channels = 2, stereo.bits = 16, stereo.rate = 8000, stereo.samples = 3200;
    ASSERT_TRUE(WriteFileBytes(Path("stereo.wav"), stereo.Build()));
    Wav truncated;
    // The data chunk declares 4000 bytes more than the 1000 that are there, so 5000. The RIFF size
    // keeps to the real length: 1044 - 8 = 1036.
    truncated.dataSizeDelta = 4000;
    ASSERT_TRUE(WriteFileBytes(Path("truncated.wav"), truncated.Build()));
    ASSERT_TRUE(WriteFileBytes(Path("mono.wav"), Wav{}.Build()));
    // The AIFF input comes from the library call, not from the tool's convert command, so a broken
    // convert does not take the info tests down with it.
    ASSERT_EQ(Wave2Aiff(U16(Path("mono.wav")).c_str(), U16(Path("mono.aiff")).c_str()), AIFF_OK);
    // Two whole seconds at 11025 bytes each and a partial one of 5512 make 27562 sample bytes.
    // With the 54 header bytes the file has 27616.
    ASSERT_TRUE(WriteFileBytes(Path("unfinished.aiff"), Unfinished(2 * 11025 + 5512)));
    // The header with no sample behind it: a recording that stopped before its first byte of
    // sound.
    ASSERT_TRUE(WriteFileBytes(Path("justplaceholder.aiff"), kPlaceholder));
    ASSERT_TRUE(WriteFileBytes(Path("text.txt"), Bytes(100, 'x')));
  }
};

TEST_F(InfoCmd, ShowsHeadersFieldByField) {
  // The numbers follow from the layout. In mono.aiff COMM takes 8 + 18 bytes from offset 12, so
  // SSND starts at 38; its 8-byte head and 8 bytes of offset and block size put the samples at 54.
  // In unfinished.aiff the placeholder claims 100 frames of 16 bits, and its FORM size of 246 plus
  // 8 gives 254, while the real content is 27562 frames of 8 bits, or 2.49995 s, shown as 2.500.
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
        "as recorded: PCM, 1 channel, 8 bits per sample, 11025 Hz, 27562 frames, 27562 bytes at "
        "offset 54, 2.500 s\n",
        "repair", "problem: FORM size 246 means a file of 254 bytes, but the file is 27616"},
       {}},
      {"justplaceholder.aiff",
       {"recorded: 0 whole seconds (0 bytes) behind the placeholder\n"},
       {"partial"}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult run = Cli({"info", Path(c.name)});
    // A problem in the header is a finding, not a failure: truncated.wav and unfinished.aiff also
    // exit with 0 and leave standard error empty.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* s : c.has) EXPECT_THAT(run.out, HasSubstr(s));
    for (const char* s : c.hasNot) EXPECT_THAT(run.out, Not(HasSubstr(s)));
  }
}

TEST_F(InfoCmd, RefusesWhatHoldsNoSound) {
  // The first two letters of a RIFF head and nothing more. Input too short for any header must get
  // the same answer as plain text, not a read past its end.
  ASSERT_TRUE(WriteFileBytes(Path("tiny"), Bytes{'R', 'I'}));
  for (const char* name : {"text.txt", "tiny"}) {
    SCOPED_TRACE(name);
    const CliResult run = Cli({"info", Path(name)});
    // Here the exit code is 1, unlike for a damaged sound file, because there is no header to
    // report on.
    EXPECT_EQ(run.exitCode, 1);
    const std::string why = "not a sound file: it seems to be text";
    // As --json has an object for it, the text has a block.
    EXPECT_EQ(run.out, "file: " + Path(name) + "\ntype: not a sound file\nfile length: " +
                           std::to_string(fs::file_size(Path(name))) + " bytes\nproblem: " + why +
                           "\nconvert: refused: " + why + "\n");
    EXPECT_THAT(run.err, HasSubstr(Path(name) + ": " + why));
    // One line per refused file: a second message for the same cause would fail here.
    EXPECT_EQ(Lines(run.err).size(), 1u);
  }
}

// The chunk walk ends with the container: the samples of an unfinished
// recording of silence are no chunks.
TEST_F(InfoCmd, WalkStopsAtTheEnd) {
  Bytes silence = kPlaceholder;
  // The zeros matter: a walk that ran on would take them for chunk heads with an empty name and
  // size 0. SSND ends at 38 + 8 + 208 = 254, exactly where FORM size 246 + 8 puts the end of the
  // container.
  silence.resize(silence.size() + 3 * 11025 + 500, 0);
  ASSERT_TRUE(WriteFileBytes(Path("silence.aiff"), silence));
  const CliResult run = Cli({"info", Path("silence.aiff")});
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> chunks;
  for (const std::string& line : Lines(run.out)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    if (line.rfind("chunk: ", 0) == 0) chunks.push_back(line);
  }
  // The whole list is compared, so a third chunk made out of the samples fails the test.
  EXPECT_EQ(chunks, (std::vector<std::string>{"chunk: \"COMM\" at offset 12, 18 bytes",
                                              "chunk: \"SSND\" at offset 38, 208 bytes"}));
  EXPECT_THAT(run.out, HasSubstr("recorded: 3 whole seconds"));
}

// Two bad files stand between two good ones: the run must go on to the last file, yet still end
// with exit code 1.
TEST_F(InfoCmd, BlockPerFilePastFail) {
  const CliResult run =
      Cli({"info", Path("mono.wav"), Path("missing.wav"), Path("text.txt"), Path("mono.aiff")});
  EXPECT_EQ(run.exitCode, 1);
  const std::string first = "file: " + Path("mono.wav") + "\n";
  // The newline in front ties the match to the start of a line, so the path inside some other
  // message does not count.
  const std::string second = "\nfile: " + Path("mono.aiff") + "\n";
  EXPECT_THAT(run.out, ::testing::StartsWith(first));
  const size_t at = run.out.find(second);
  ASSERT_NE(at, std::string::npos) << run.out;
  // The report is split where the last file's block begins, so each type must appear on its own
  // side, which shows that the blocks keep the order of the arguments.
  EXPECT_THAT(run.out.substr(0, at), HasSubstr("type: WAV\n"));
  EXPECT_THAT(run.out.substr(at), HasSubstr("type: AIFF\n"));
  // An exact comparison: the errors come in argument order, and the two good files add nothing to
  // them.
  EXPECT_EQ(Lines(run.err),
            (std::vector<std::string>{
                "zorvane-aiff: " + Path("missing.wav") + ": cannot open: No such file or directory",
                "zorvane-aiff: " + Path("text.txt") + ": not a sound file: it seems to be text"}));
}

// The output is compared byte for byte, so key order, spacing and the six decimals of a duration
// are all fixed here, and a new key has to be added to every object. Failed files still get an
// object with the full set of keys, and the array is closed properly although the exit code is 1.
TEST_F(InfoCmd, JsonHasAnObjectPerFile) {
  const CliResult run =
      Cli({"info", "--json", Path("mono.wav"), Path("stereo.wav"), Path("mono.aiff"),
           Path("unfinished.aiff"), Path("truncated.wav"), Path("text.txt"), Path("missing")});
  EXPECT_EQ(run.exitCode, 1);
  const std::string p = Dir() + "/";
  // Top-level values come from the header as it stands, even when it is wrong: truncated.wav has
  // 5000 frames and 5000 / 11025 = 0.453515 s. For the unfinished recording they repeat the
  // placeholder (100 / 11025 = 0.009070 s), and as_recorded holds what the length gives, 27562 /
  // 11025 = 2.499955 s. A file that was read but refused has its length and "convert": "refused";
  // one that could not be opened has null for both.
  EXPECT_EQ(
      run.out,
      "[\n"
      "  {\"path\": \"" +
          p +
          "mono.wav\", \"type\": \"WAV\", \"format\": \"PCM\", \"rate\": 11025, "
          "\"channels\": 1, \"bits\": 8, \"frames\": 1000, \"data_bytes\": 1000, \"data_offset\": "
          "44, "
          "\"duration\": 0.090703, \"file_bytes\": 1044, \"state\": \"finished\", "
          "\"recorded_seconds\": null, \"problems\": [], "
          "\"convert\": \"byte-exact\", \"convert_rate\": 11025, "
          "\"convert_text\": \"converted as it is (byte-exact)\", "
          "\"placeholder\": null, \"as_recorded\": null, "
          "\"being_recorded\": false, \"recorder_pid\": null},\n"
          "  {\"path\": \"" +
          p +
          "stereo.wav\", \"type\": \"WAV\", \"format\": \"PCM\", \"rate\": 8000, "
          "\"channels\": 2, \"bits\": 16, \"frames\": 800, \"data_bytes\": 3200, \"data_offset\": "
          "44, "
          "\"duration\": 0.100000, \"file_bytes\": 3244, \"state\": \"finished\", "
          "\"recorded_seconds\": null, \"problems\": [], "
          "\"convert\": \"transcoded\", \"convert_rate\": 11025, "
          "\"convert_text\": \"transcoded: 8000 → 11025 Hz, 2 → 1 channels, 16 → 8 bits, "
          "dithered\", "
          "\"placeholder\": null, \"as_recorded\": null, "
          "\"being_recorded\": false, \"recorder_pid\": null},\n"
          "  {\"path\": \"" +
          p +
          "mono.aiff\", \"type\": \"AIFF\", \"format\": \"PCM\", \"rate\": 11025, "
          "\"channels\": 1, \"bits\": 8, \"frames\": 1000, \"data_bytes\": 1000, \"data_offset\": "
          "54, "
          "\"duration\": 0.090703, \"file_bytes\": 1054, \"state\": \"finished\", "
          "\"recorded_seconds\": null, \"problems\": [], "
          "\"convert\": \"sample-exact\", \"convert_rate\": 11025, "
          "\"convert_text\": \"transcoded: 8-bit samples copied as they are (sample-exact)\", "
          "\"placeholder\": null, \"as_recorded\": null, "
          "\"being_recorded\": false, \"recorder_pid\": null},\n"
          "  {\"path\": \"" +
          p +
          "unfinished.aiff\", \"type\": \"AIFF\", \"format\": \"PCM\", "
          "\"rate\": 11025, \"channels\": 1, \"bits\": 16, \"frames\": 100, \"data_bytes\": "
          "200, "
          "\"data_offset\": 54, \"duration\": 0.009070, \"file_bytes\": 27616, "
          "\"state\": \"unfinished recording\", \"recorded_seconds\": 2, "
          "\"problems\": [\"FORM size 246 means a file of 254 bytes, but the file is 27616\"], "
          "\"convert\": \"refused\", \"convert_rate\": null, \"convert_text\": \"refused: an "
          "unfinished recording; \\\"zorvane-aiff repair\\\" writes its final header\", "
          "\"placeholder\": {\"rate\": 11025, "
          "\"channels\": 1, \"bits\": 16, \"frames\": 100, \"data_bytes\": 200, \"duration\": "
          "0.009070}, \"as_recorded\": {\"format\": \"PCM\", \"rate\": 11025, \"channels\": 1, "
          "\"bits\": 8, \"frames\": 27562, \"data_bytes\": 27562, \"data_offset\": 54, "
          "\"duration\": 2.499955}, \"being_recorded\": false, \"recorder_pid\": null},\n"
          "  {\"path\": \"" +
          p +
          "truncated.wav\", \"type\": \"WAV\", \"format\": \"PCM\", "
          "\"rate\": 11025, \"channels\": 1, \"bits\": 8, \"frames\": 5000, \"data_bytes\": 5000, "
          "\"data_offset\": 44, \"duration\": 0.453515, \"file_bytes\": 1044, \"state\": "
          "\"invalid\", "
          "\"recorded_seconds\": null, \"problems\": [\"\\\"data\\\" chunk at offset 36 declares "
          "5000 "
          "bytes, but only 1000 follow its head in the file\"], \"convert\": \"sample-exact\", "
          "\"convert_rate\": 11025, \"convert_text\": \"transcoded: 8-bit samples copied as they "
          "are (sample-exact)\", "
          "\"placeholder\": null, \"as_recorded\": null, "
          "\"being_recorded\": false, \"recorder_pid\": null},\n"
          "  {\"path\": \"" +
          p +
          "text.txt\", \"type\": null, \"format\": null, \"rate\": null, "
          "\"channels\": null, \"bits\": null, \"frames\": null, \"data_bytes\": null, "
          "\"data_offset\": null, \"duration\": null, \"file_bytes\": 100, \"state\": \"invalid\", "
          "\"recorded_seconds\": null, \"problems\": [\"not a sound file: it seems to be text\"], "
          "\"convert\": \"refused\", \"convert_rate\": null, \"convert_text\": \"refused: not a "
          "sound file: it seems to be text\", "
          "\"placeholder\": null, \"as_recorded\": null, \"being_recorded\": false, "
          "\"recorder_pid\": null},\n"
          "  {\"path\": \"" +
          p +
          "missing\", \"type\": null, \"format\": null, \"rate\": null, "
          "\"channels\": null, \"bits\": null, \"frames\": null, \"data_bytes\": null, "
          "\"data_offset\": null, \"duration\": null, \"file_bytes\": null, \"state\": "
          "\"invalid\", "
          "\"recorded_seconds\": null, \"problems\": [\"cannot open: No such file or "
          "directory\"], \"convert\": null, \"convert_rate\": null, \"convert_text\": null, "
          "\"placeholder\": null, \"as_recorded\": null, \"being_recorded\": false, "
          "\"recorder_pid\": null}\n"
          "]\n");
}

// Any bytes in a name still give JSON that a parser reads.
TEST_F(InfoCmd, JsonStaysValidForAnyName) {
  // Covers each kind of byte that needs care: a quote, a backslash, newline and tab, a control
  // character, 0xFF, which is never valid in UTF-8, and a valid two-byte character that must come
  // through as it is.
  const std::string odd = "q\"uote\\back\nline\ttab\x01\xff\xc3\xa9.wav";
  ASSERT_TRUE(WriteFileBytes(Path(odd), Wav{}.Build()));
  // The name is passed relative to the launch directory, so the path in the JSON is the bare name
  // and can be compared with a fixed string.
  Launch launch{{"info", "--json", odd}};
  launch.directory = Dir();
  launch.stdoutPath = Path("out.json");
  EXPECT_EQ(Cli(launch).exitCode, 0);
  // json.load throws on malformed JSON, and sys.exit with True gives status 1, so bad syntax and a
  // wrong name both fail. The lone 0xFF is expected as U+FFFD, the replacement character. The text
  // is unescaped twice, first by C++ and then by Python; the single quotes keep the shell out of
  // it.
  Shell(
      "python3 -c 'import json,sys; d = json.load(open(\"out.json\")); "
      "sys.exit(d[0][\"path\"] != \"q\\\"uote\\\\back\\nline\\ttab\\x01\\ufffd\\u00e9.wav\")'");
}

TEST_F(InfoCmd, DashReadsStandardInput) {
  // Standard input is tried both ways: here as a pipe, which cannot seek, and below as a file
  // given directly.
  Shell("cat mono.aiff | \"$CLI\" info - > piped.txt");
  const std::string piped = ReadText(Path("piped.txt"));
  EXPECT_THAT(piped, HasSubstr("file: -\n"));
  EXPECT_THAT(piped, HasSubstr("frames: 1000\n"));
  EXPECT_THAT(piped, Not(HasSubstr("problem:")));
  Launch fromFile{{"info", "--json", "-"}};
  fromFile.stdinPath = Path("unfinished.aiff");
  const CliResult run = Cli(fromFile);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, HasSubstr("\"path\": \"-\""));
  // The whole seconds of an unfinished recording follow from the length of the input, so this
  // shows that the length is found for standard input too.
  EXPECT_THAT(run.out, HasSubstr("\"recorded_seconds\": 2"));
}

// A stream that goes on past what its header declares, or whose header
// gives no size, may never end: it is reported from its header, with its
// length unknown, instead of being read forever.
TEST_F(InfoCmd, EndlessStreamFromHeader) {
  Wav big;
  // 100000 sample bytes behind a 44-byte header give 100044 bytes and a RIFF size of 100036.
  big.samples = 100000;
  ASSERT_TRUE(WriteFileBytes(Path("big.wav"), big.Build()));
  Bytes unsized = Wav{}.Build();
  // Offsets 4 and 40 hold the RIFF size and the data size in a plain 44-byte header. Filled with
  // 0xFF, they give no usable length.
  for (const size_t at : {size_t{4}, size_t{40}}) {
    for (size_t i = 0; i < 4; ++i) unsized[at + i] = 0xFF;
  }
  ASSERT_TRUE(WriteFileBytes(Path("unsized.wav"), unsized));
  const struct {
    const char* source;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  } cases[] = {
      {"big.wav",
       {"frames: 100000\n",
        "problem: RIFF size 100036 means a stream of 100044 bytes, but it goes on past them\n"},
       {}},
      {"unsized.wav",
       {"frames: unknown (the header gives no size, and the stream goes on)\n"},
       {"problem:", "duration:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // /dev/zero never ends, so a tool that reads to the end would hang; timeout turns that into a
    // nonzero status after 20 seconds. A pipeline's status is that of its last command, so cat
    // being cut off by a closed pipe does not count here. The arguments after "info" are added at
    // each use.
    const std::string feed =
        std::string("cat ") + c.source + " /dev/zero | timeout 20 \"$CLI\" info";
    ASSERT_EQ(ShellStatus(feed + " - > text.out"), 0);
    const std::string text = ReadText(Path("text.out"));
    EXPECT_THAT(text, HasSubstr("file length: unknown (a stream, not read past what its header "
                                "describes)\n"));
    for (const std::string& s : c.has) EXPECT_THAT(text, HasSubstr(s));
    for (const std::string& s : c.hasNot) EXPECT_THAT(text, Not(HasSubstr(s)));
    ASSERT_EQ(ShellStatus(feed + " --json - > json.out"), 0);
    // The unknown length is null in JSON, not 0 or the number of bytes read so far.
    EXPECT_THAT(ReadText(Path("json.out")), HasSubstr("\"file_bytes\": null"));
  }
  // A stream that ends is still measured to its end.
  ASSERT_EQ(ShellStatus("cat big.wav | \"$CLI\" info - > ends.out"), 0);
  EXPECT_THAT(ReadText(Path("ends.out")), HasSubstr("file length: 100044 bytes\n"));
}

// A streaming writer's WAV (sizes 0xFFFFFFFF) is read to its end: the writer
// is not cut off, and its frames are those that came.
TEST_F(InfoCmd, StreamedWaveReadToItsEnd) {
  const std::string ffmpeg =
      "ffmpeg -nostdin -loglevel error -f lavfi -i sine=f=440:r=48000:d=3 -ac 2 -c:a pcm_s24le "
      "-f wav -";
  // pipefail: ffmpeg's own status counts too, and a broken pipe fails it.
  const auto piped = [&](const std::string& info) {
    return ShellStatus("bash -c 'set -o pipefail; " + ffmpeg + " | \"$CLI\" " + info + "'");
  };
  ASSERT_EQ(piped("info - > text.out"), 0);
  const std::string text = ReadText(Path("text.out"));
  // 3 s at 48000 Hz are 144000 frames; both channels share a frame, so the count is not doubled.
  EXPECT_THAT(text, HasSubstr("frames: 144000\n"));
  EXPECT_THAT(text, HasSubstr("duration: 3.000 s\n"));
  EXPECT_THAT(text, Not(HasSubstr("problem:")));
  // The counterpart of unsized.wav above: there the stream goes on and the frames stay unknown,
  // here it ends and they must be counted.
  EXPECT_THAT(text, Not(HasSubstr("unknown")));
  ASSERT_EQ(piped("info --json - > json.out"), 0);
  EXPECT_THAT(ReadText(Path("json.out")), HasSubstr("\"frames\": 144000, "));
}

// A PCM WAV whose block align does not fit its channels and bits.
TEST_F(InfoCmd, BlockAlignMustFit) {
  // The fitting value is channels × bits / 8. Two channels of 16 bits need 4, so 2 is a problem;
  // one of 24 bits needs 3, so even a padded 4 is one; one of 32 bits needs 4, not 8. The row with
  // tag 2 must pass with 256, although 4 bits do not fill that: the rule is not applied to it.
  const struct {
    uint16_t tag, channels, bits, align;
    bool problem;
  } cases[] = {
      {1, 2, 16, 4, false}, {1, 2, 16, 2, true},   {1, 1, 24, 4, true},
      {3, 1, 32, 8, true},  {2, 1, 4, 256, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tag << " " << c.channels << " " << c.bits);
    Bytes wav = Wav{}.Build();
    // Patches the fields of the header in place. One byte is enough for tag, channels and bits, as
    // the values are below 256 and the high bytes are already 0. The align needs both, low byte
    // first: 256 is 0x00, 0x01.
    wav[20] = static_cast<uint8_t>(c.tag);
    wav[22] = static_cast<uint8_t>(c.channels);
    wav[32] = static_cast<uint8_t>(c.align), wav[33] = static_cast<uint8_t>(c.align >> 8);
    wav[34] = static_cast<uint8_t>(c.bits);
    ASSERT_TRUE(WriteFileBytes(Path("align.wav"), wav));
    const CliResult run = Cli({"info", Path("align.wav")});
    const std::string problem = "problem: block align " + std::to_string(c.align) +
                                " does not fit " + std::to_string(c.channels) + " channels of " +
                                std::to_string(c.bits) + "-bit samples";
    // Checks both directions at once: the message must be there when expected and absent when not.
    EXPECT_EQ(run.out.find(problem) != std::string::npos, c.problem) << run.out;
  }
}

// A report that cannot be written is a failure, with the reason. (record
// writes nothing to standard output.)
TEST_F(InfoCmd, UnwritableReportFails) {
  ASSERT_TRUE(WriteFileBytes(Path("cut.aiff"), Unfinished(11025)));
  // One command for each way of producing output: the text report, the JSON, the line from repair
  // and the help text. Each must notice the failed write.
  const std::vector<std::string> commands[] = {
      {"info", Path("mono.aiff")},
      {"info", "--json", Path("mono.aiff")},
      {"repair", Path("cut.aiff")},
      {"convert", "--help"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Launch launch{args};
    // Opening /dev/full works, but every write to it fails with "No space left on device", so the
    // error appears only once output is written out.
    launch.stdoutPath = "/dev/full";
    const CliResult run = Cli(launch);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err,
                HasSubstr("zorvane-aiff: write error on standard output: No space left on device"));
  }
}

// ---------------------------------------------------------------------------
// repair

TEST_F(CliTool, RepairFinishesRecording) {
  const std::string path = Path("cut.aiff");
  // The integer division makes the last part 5512 bytes, just short of half a second.
  const Bytes original = Unfinished(2 * 11025 + 11025 / 2);  // 2.5 seconds
  ASSERT_TRUE(WriteFileBytes(path, original));

  const CliResult run = Cli({"repair", path});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("repaired: 2 whole seconds"));

  const Bytes repaired = ReadFileBytes(path);
  // The 5512 bytes of the partial second are cut off, so the length agrees with a header that
  // counts whole seconds.
  ASSERT_EQ(repaired.size(), 54u + 22050u);
  EXPECT_EQ(Bytes(repaired.begin(), repaired.begin() + 54), zaiff_model::RecordingHeader(2));
  // The samples stay as they were; libsndfile reads them as the recording's seconds.
  const Bytes kept(original.begin() + 54, original.begin() + 54 + 22050);
  zaiff_test::ExpectSndfileReads(path, 11025, zaiff_test::Flipped(kept));

  // The finished file needs no second repair.
  const CliResult again = Cli({"repair", path});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_THAT(again.out, HasSubstr("nothing to repair"));
  // Running repair twice must be harmless: the second run changes no byte.
  EXPECT_EQ(ReadFileBytes(path), repaired);
}

TEST_F(CliTool, RepairKeepsWholeSeconds) {
  const struct {
    size_t sampleBytes;
    // The edges of rounding down: less than a second leaves only the 54-byte header, exactly 11025
    // bytes are kept in full, and 3 * 11025 - 1 loses 11024 bytes and keeps two seconds. A
    // recording cut to nothing is still a success.
    size_t expectedLength;
  } cases[] = {{0, 54}, {100, 54}, {11025, 54 + 11025}, {3 * 11025 - 1, 54 + 2 * 11025}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleBytes);
    const std::string path = Path("r.aiff");
    ASSERT_TRUE(WriteFileBytes(path, Unfinished(c.sampleBytes)));
    const CliResult run = Cli({"repair", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const Bytes repaired = ReadFileBytes(path);
    EXPECT_EQ(repaired.size(), c.expectedLength);
    const CliResult info = Cli({"info", path});
    // One channel of 8 bits makes a frame one byte, so the frame count is the length without the
    // header. At length 54 this asks for "frames: 0" and, below, for no problem with an empty
    // file.
    EXPECT_THAT(info.out, HasSubstr("frames: " + std::to_string(c.expectedLength - 54) + "\n"));
    EXPECT_THAT(info.out, Not(HasSubstr("problem:")));
  }
}

TEST_F(CliTool, RepairRefusesOthers) {
  ASSERT_TRUE(WriteFileBytes(Path("mono.wav"), Wav{}.Build()));
  ASSERT_EQ(Wave2Aiff(U16(Path("mono.wav")).c_str(), U16(Path("normal.aiff")).c_str()), AIFF_OK);
  Bytes almost = Unfinished(30000);
  // The COMM data starts at offset 20, with 2 bytes of channels and 4 of frame count before the
  // sample size at 26. AIFF is big-endian, so 27 is the low byte.
  almost[27] = 0x08;  // sample size 8: looks like a final header with wrong sizes
  ASSERT_TRUE(WriteFileBytes(Path("almost.aiff"), almost));
  // 40 bytes end inside the head of the SSND chunk, so everything present matches the placeholder
  // but the header is incomplete. That must not be taken for a recording.
  ASSERT_TRUE(
      WriteFileBytes(Path("short.aiff"), Bytes(kPlaceholder.begin(), kPlaceholder.begin() + 40)));
  const std::string notRecording =
      ": not an unfinished recording (its header is not the recorder's placeholder); left "
      "unchanged\n";
  // A finished AIFF file needs no repair, so "repair *.aiff" after a crash
  // succeeds; anything else is not a recording at all.
  const struct {
    const char* name;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"normal.aiff", 0, ": nothing to repair: a finished AIFF file; left unchanged\n", ""},
      {"mono.wav", 1, "", notRecording},
      {"almost.aiff", 1, "", notRecording},
      {"short.aiff", 1, "", notRecording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = ReadFileBytes(Path(c.name));
    const CliResult run = Cli({"repair", Path(c.name)});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out.empty() ? "" : Path(c.name) + c.out);
    EXPECT_EQ(run.err, c.err.empty() ? "" : "zorvane-aiff: " + Path(c.name) + c.err);
    // A refusal must leave the file as it was, byte for byte.
    EXPECT_EQ(ReadFileBytes(Path(c.name)), before);
    // With -q standard output stays empty for finished and refused files alike.
    EXPECT_EQ(Cli({"repair", "-q", Path(c.name)}).out, "");
  }
  ASSERT_TRUE(WriteFileBytes(Path("cut.aiff"), Unfinished(11025 + 3)));
  // The case after a crash: a finished file beside a cut one. One needs nothing, the other is
  // repaired, and with -q both pass without a word.
  const CliResult afterCrash = Cli({"repair", "-q", Path("normal.aiff"), Path("cut.aiff")});
  EXPECT_EQ(afterCrash.exitCode, 0) << afterCrash.err;
  EXPECT_EQ(afterCrash.out + afterCrash.err, "");
  // A device has no content to repair, so it is refused for what it is before its header comes
  // into question.
  const CliResult device = Cli({"repair", "/dev/null"});
  EXPECT_EQ(device.exitCode, 1);
  EXPECT_THAT(device.err, HasSubstr("/dev/null: not a regular file"));
}

// A file a recorder holds its lock on: repair, convert and record leave it
// alone and say so, with the recorder's process, which the fdinfo of its
// descriptor shows even for a lock on an open file description; info says
// it is being recorded instead of advising repair.
TEST_F(CliTool, RecordingLeftAlone) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  const std::string path = Path("live.aiff");
  const Bytes live = Unfinished(11025 + 10);
  const struct {
    const char* name;
    int command;  // F_OFD_SETLK: as the recorder locks; F_SETLK: a classic lock, owned by us
    std::string holder;
  } locks[] = {
      {"open file description lock", F_OFD_SETLK,
       "still being recorded by process " + std::to_string(getpid())},
      {"classic lock", F_SETLK, "still being recorded by process " + std::to_string(getpid())},
  };
  for (const auto& lock : locks) {
    SCOPED_TRACE(lock.name);
    ASSERT_TRUE(WriteFileBytes(path, live));
    // A write lock needs a descriptor open for writing. O_CLOEXEC keeps it out of the tool's
    // processes, which would otherwise share the open file description and with it the lock.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The zeros count: start 0 and length 0 lock the whole file to its end, however far it grows,
    // and F_OFD_SETLK requires l_pid to be 0.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, lock.command, &whole), 0);

    const CliResult info = Cli({"info", path});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("being recorded: " + lock.holder + "; repair it only if"));
    // Advising repair here would invite the user to cut a file that is still growing.
    EXPECT_THAT(info.out, Not(HasSubstr("run \"zorvane-aiff repair")));
    const CliResult json = Cli({"info", "--json", path});
    // The closing brace is part of the match, so the number must end there and a longer one does
    // not pass.
    EXPECT_THAT(
        json.out,
        HasSubstr("\"being_recorded\": true, \"recorder_pid\": " + std::to_string(getpid()) + "}"));
    const CliResult repair = Cli({"repair", path});
    EXPECT_EQ(repair.exitCode, 1);
    EXPECT_EQ(repair.err, "zorvane-aiff: " + path + ": " + lock.holder + "; left unchanged\n");
    // The locked file is the target here: convert must refuse before it replaces anything.
    const CliResult convert = Cli({"convert", Path("a.wav"), path});
    EXPECT_EQ(convert.exitCode, 1);
    EXPECT_EQ(convert.err,
              "zorvane-aiff: " + path + ": refused: is " + lock.holder + "; not replaced\n");
    const CliResult record = Cli({"record", "-d", "1", "-D", "null", path});
    EXPECT_EQ(record.exitCode, 1);
    EXPECT_EQ(record.err, "zorvane-aiff: " + path + ": is " + lock.holder + "; not replaced\n");
    // Keep this after the last command. A process loses its classic locks on a file as soon as it
    // closes any descriptor for it, so reading the file from this process earlier could drop the
    // lock under test.
    EXPECT_EQ(ReadFileBytes(path), live);
    // Releases either kind of lock, so the next round can write the file anew and take its own.
    close(fd);
  }
  // With the lock gone, repair goes ahead.
  EXPECT_EQ(Cli({"repair", path}).exitCode, 0);
}

// A lock on part of a file (as lockf or a database takes) is no recording:
// convert replaces the file, and neither repair nor record calls it one.
TEST_F(CliTool, PartLockIsNoRecording) {
  ASSERT_TRUE(WriteFileBytes(Path("a.wav"), Wav{}.Build()));
  const std::string path = Path("part.aiff");
  ASSERT_TRUE(WriteFileBytes(path, Unfinished(11025 + 10)));
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock part {};
  part.l_type = F_WRLCK;
  part.l_whence = SEEK_SET;
  // The range starts at 1 GiB, far past the end of the 11089-byte file, which fcntl allows. No
  // byte of the content is locked; only the range tells this lock from a recorder's.
  part.l_start = 0x40000000;
  part.l_len = 512;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &part), 0);

  const CliResult repair = Cli({"repair", path});
  EXPECT_EQ(repair.exitCode, 1);
  // Still refused, since some program is using the file, but in words that name neither a
  // recording nor a process.
  EXPECT_EQ(repair.err, "zorvane-aiff: " + path + ": locked by another program; left unchanged\n");
  const CliResult record = Cli({"record", "-d", "1", "-D", "null", Path("part.aiff")});
  EXPECT_EQ(record.exitCode, 1);
  EXPECT_THAT(record.err, Not(HasSubstr("recorded")));
  // Has to come last: it replaces the file, and the commands above need the unfinished one with
  // the lock on it.
  const CliResult convert = Cli({"convert", Path("a.wav"), path});
  EXPECT_EQ(convert.exitCode, 0) << convert.err;
  close(fd);
}

}  // namespace
}  // namespace zaiff_cli_test
