// SPDX-License-Identifier: MIT
// zorvane-aiff record: options, destinations refused before anything
// starts, the device list, the status line and level meter on a terminal,
// and recordings that end because the file stopped growing.
//
// ALSA's "null" PCM stands in for a capture device: it hands out silence as
// fast as it is read, so seconds arrive without waiting for them. The file
// plugin over it ("zloud", from an ALSA configuration of the test's own)
// hands out known sound instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli_support.h"

namespace zaiff_cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zaiff_test::ReadFileBytes;
using zaiff_test::WriteFileBytes;

constexpr size_t kSecond = 11025;

// The seconds the tool says it recorded, or -1 when it says nothing of them.
long RecordedSeconds(const std::string& out, const std::string& path) {
  const std::string prefix = "zorvane-aiff: " + path + ": ";
  if (out.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t end = 0;
  const long n = std::stol(out.substr(prefix.size()), &end);
  const std::string unit = " whole second";
  return out.compare(prefix.size() + end, unit.size(), unit) == 0 ? n : -1;
}

// A finished recording of exactly `seconds`: its size, and its header as libsndfile reads it.
void ExpectFinishedRecording(const std::string& path, long seconds) {
  ASSERT_GE(seconds, 0);
  const Bytes file = ReadFileBytes(path);
  ASSERT_EQ(file.size(), 54u + static_cast<size_t>(seconds) * kSecond);
  zaiff_test::ExpectSndfileReads(path, 11025,
                                 zaiff_test::Flipped(Bytes(file.begin() + 54, file.end())));
}

class RecordCmd : public CliTool {
 protected:
  // An ALSA configuration in a home of the test's own: "zloud" plays the
  // given unsigned samples, and "ztest" is listed with a description of two lines.
  std::vector<std::string> AlsaHome(const Bytes& sound) {
    EXPECT_TRUE(WriteFileBytes(Path("sound.raw"), sound));
    const std::string config =
        "pcm.zloud { type file slave.pcm \"null\" file \"/dev/null\" "
        "infile \"" +
        Path("sound.raw") +
        "\" format \"raw\" }\n"
        "pcm.ztest { type null hint { show on description "
        "\"Test capture\nSecond line\" } }\n";
    EXPECT_TRUE(WriteFileBytes(Path(".asoundrc"), Bytes(config.begin(), config.end())));
    return {"HOME=" + Dir()};
  }
};

TEST_F(RecordCmd, UsageAndStartFailures) {
  const struct {
    std::vector<std::string> args;
    const char* stderrHas;
  } usage[] = {
      {{"record"}, "record: give one OUT.aiff"},
      {{"record", "a.aiff", "b.aiff"}, "record: give one OUT.aiff"},
      {{"record", "a.aiff", "--seconds"}, "--seconds needs a value"},
      {{"record", "a.aiff", "-d"}, "-d needs a value"},
      {{"record", "a.aiff", "--seconds", "0"}, "from 1 on, not \"0\""},
      {{"record", "a.aiff", "-d", "2.5"}, "from 1 on, not \"2.5\""},
      {{"record", "a.aiff", "--seconds=-1"}, "from 1 on, not \"-1\""},
      {{"record", "a.aiff", "-d", "1", "-d", "2"}, "--seconds given twice"},
      {{"record", "a.aiff", "-D"}, "-D needs a value"},
      {{"record", "a.aiff", "--loud"}, "unknown option --loud"},
  };
  for (const auto& c : usage) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult run = Cli(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr(c.stderrHas));
    EXPECT_THAT(run.err, HasSubstr("usage: zorvane-aiff record"));
  }
  EXPECT_FALSE(fs::exists("a.aiff"));

  const struct {
    std::string path;
    std::string message;
  } failures[] = {
      // ALSA's own reason, next to the device's name.
      {Path("x.aiff"),
       "cannot open ALSA capture device \"nonexistent_pcm\": No such file or directory (named "
       "by -D); \"zorvane-aiff record -l\" lists the devices there are"},
      {Path("nodir/x.aiff"), "cannot create the file: No such file or directory"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    const CliResult run = Cli({"record", c.path, "-D", "nonexistent_pcm"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Lines(run.err),
              std::vector<std::string>{"zorvane-aiff: " + c.path + ": " + c.message});
    EXPECT_FALSE(fs::exists(c.path)) << "a failed start leaves no file behind";
  }
}

// A device that will not open: the message says where its name came from
// (-D before $AUDIODEV before ALSA's default) and what to try.
TEST_F(RecordCmd, NoDeviceSaysWhere) {
  // ALSA's default, in a configuration of the test's own: a card there is not.
  const std::string config = "pcm.!default { type hw card 29 }\n";
  ASSERT_TRUE(WriteFileBytes(Path(".asoundrc"), Bytes(config.begin(), config.end())));
  const std::string list = "; \"zorvane-aiff record -l\" lists the devices there are";
  const struct {
    std::vector<std::string> options;
    std::string audiodev;
    std::string said;
  } cases[] = {
      {{"-D", "nonexistent_pcm"},
       "null",
       "\"nonexistent_pcm\": No such file or directory (named by -D)" + list},
      {{},
       "nonexistent_pcm",
       "\"nonexistent_pcm\": No such file or directory (named by $AUDIODEV)" + list +
           ", and -D NAME picks one"},
      {{},
       "",
       "\"default\": No such file or directory (ALSA's default, as neither -D nor $AUDIODEV "
       "names one)" +
           list + ", and -D NAME picks one"},
  };
  const std::string path = Path("x.aiff");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + " AUDIODEV=" + c.audiodev);
    std::vector<std::string> args = {"record", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliResult run = Cli(Launch{args, {"HOME=" + Dir(), "AUDIODEV=" + c.audiodev}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Lines(run.err),
              std::vector<std::string>{"zorvane-aiff: " + path +
                                       ": cannot open ALSA capture device " + c.said});
    EXPECT_FALSE(fs::exists(path));
  }
}

// A start that fails takes away the file it made, and nothing more: a file
// that someone else makes under the name right after is theirs, and stays.
TEST_F(RecordCmd, FailedStartRemovesOwn) {
  const std::string path = Path("x.aiff");
  const CliResult run =
      Cli(Launch{{"record", path, "-D", "nonexistent_pcm"},
                 {"LD_PRELOAD=" + std::string(kFaultsPreload), "ZAIFF_FAULT_PATH=" + path,
                  "ZAIFF_FAULT_TAKEN_AFTER_UNLINK=1", "ASAN_OPTIONS=verify_asan_link_order=0"}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr(path + ": cannot open ALSA capture device \"nonexistent_pcm\""));
  EXPECT_TRUE(fs::exists(path)) << "the file made after the start's own was removed";
}

// What cannot take a recording (its header is written again at the end) is
// refused before any device is opened, as is a file -n keeps.
TEST_F(RecordCmd, BadDestRefusedFirst) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileBytes(Path("old.aiff"), Bytes{'o', 'l', 'd'}));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"record", "-D", "null", "-"},
       "zorvane-aiff: standard output: a recording's header is written again when it stops, "
       "which needs a regular file; give a file name\n"},
      {{"record", "-D", "null", "/dev/null"},
       "zorvane-aiff: /dev/null: not a regular file: the header is written again when the "
       "recording stops, which needs a regular file\n"},
      {{"record", "-D", "null", Path("fifo")},
       "zorvane-aiff: " + Path("fifo") +
           ": not a regular file: the header is written again "
           "when the recording stops, which needs a regular file\n"},
      {{"record", "-n", "-D", "null", Path("old.aiff")},
       "zorvane-aiff: " + Path("old.aiff") + ": exists; not overwritten (--no-clobber)\n"},
      {{"record", "-f", "-n", "-D", "null", Path("old.aiff")},
       "zorvane-aiff: " + Path("old.aiff") + ": exists; not overwritten (--no-clobber)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult run = Finish(Start(c.args), 5);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ReadFileBytes(Path("old.aiff")), (Bytes{'o', 'l', 'd'}));
  // -f after -n undoes it: the old file is replaced.
  const CliResult replaced = Cli({"record", "-n", "-f", "-d", "1", "-D", "null", Path("old.aiff")});
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  ExpectFinishedRecording(Path("old.aiff"), RecordedSeconds(replaced.err, Path("old.aiff")));
}

// The null device hands out seconds far faster than they pass, so more than
// were asked for reach the file before the stop: exactly those asked for stay.
TEST_F(RecordCmd, ExactSecondsAsked) {
  for (const char* option : {"--seconds", "-d"}) {
    for (const char* seconds : {"1", "3"}) {
      SCOPED_TRACE(std::string(option) + " " + seconds);
      const std::string path = Path("take.aiff");
      const CliResult run = Cli({"record", path, option, seconds, "-D", "null"});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "zorvane-aiff: " + path + ": " + seconds + " whole second" +
                             (std::string(seconds) == "1" ? "" : "s") + " recorded\n")
          << "the summary alone, and no status line, off a terminal";
      ExpectFinishedRecording(path, std::stol(seconds));
    }
  }
}

// Standard output may be the recording itself: nothing but the file goes
// there. -q drops the summary too.
TEST_F(RecordCmd, OnlySoundToStdout) {
  Launch launch{{"record", "-d", "2", "-D", "null", "/dev/stdout"}};
  launch.stdoutPath = Path("take.aiff");
  const CliResult run = Cli(launch);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "zorvane-aiff: /dev/stdout: 2 whole seconds recorded\n");
  ExpectFinishedRecording(Path("take.aiff"), 2);

  const CliResult quiet = Cli({"record", "-q", "-d", "1", "-D", "null", Path("quiet.aiff")});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, "");
  ExpectFinishedRecording(Path("quiet.aiff"), 1);
}

// A device whose open waits (ALSA's file plugin opening a FIFO with no
// writer) and a stop signal meanwhile: the old take is left as it was, and
// the tool says why it recorded nothing.
TEST_F(RecordCmd, StopDuringOpenKeepsOld) {
  ASSERT_EQ(mkfifo(Path("slow.fifo").c_str(), 0600), 0);
  const std::string config =
      "pcm.zslow { type file slave.pcm \"null\" file \"/dev/null\" "
      "infile \"" +
      Path("slow.fifo") + "\" format \"raw\" }\n";
  ASSERT_TRUE(WriteFileBytes(Path(".asoundrc"), Bytes(config.begin(), config.end())));
  const Bytes oldTake = Unfinished(3 * kSecond);
  const struct {
    int signal;
    int exitCode;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    ASSERT_TRUE(WriteFileBytes(Path("take.aiff"), oldTake));
    const pid_t pid =
        Start(Launch{{"record", "-D", "zslow", Path("take.aiff")}, {"HOME=" + Dir()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // inside the device's open
    ASSERT_EQ(kill(pid, c.signal), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Should the open still wait, it gets its writer, and with it sound.
    const int writer = open(Path("slow.fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
      const Bytes sound(3 * kSecond, 0x80);
      ssize_t ignored = write(writer, sound.data(), sound.size());
      (void)ignored;
      close(writer);
    }
    const CliResult run = Finish(pid, 10);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_THAT(run.err, HasSubstr("zorvane-aiff: " + Path("take.aiff") +
                                   ": stopped before recording began\n"));
    EXPECT_TRUE(ReadFileBytes(Path("take.aiff")) == oldTake) << "the old take was touched";
  }
}

// A name is any bytes, UTF-8 or not.
TEST_F(RecordCmd, IntoNonUtf8Name) {
  const std::string path = Path("take\xff\x80\xc0\xaf\xe6\x97.aiff");
  const CliResult run = Cli({"record", path, "-d", "1", "-D", "null"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Messages show such a name quoted, as ls does.
  const std::string shown = "$'" + Path("take\\377\\200\\300\\257\\346\\227.aiff") + "'";
  ExpectFinishedRecording(path, RecordedSeconds(run.err, shown));
}

TEST_F(RecordCmd, StopsOnSignals) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const std::string path = Path("take" + std::to_string(signal) + ".aiff");
    const pid_t pid = Start({"record", path, "-D", "null"});
    // The handlers are in place before the recorder writes its placeholder.
    std::error_code ec;
    for (int i = 0; i < 1000 && !(fs::file_size(path, ec) >= 54 && !ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fs::file_size(path, ec), 54u) << "the recording never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(pid, signal), 0);
    // Short: a tool that missed the signal would fill the disk from the null device.
    const CliResult run = Finish(pid, 5);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ExpectFinishedRecording(path, RecordedSeconds(run.err, path));
  }
}

// Card, device and name of each capture device, then the PCM names for -D,
// each at the start of a line with its description indented below it.
TEST_F(RecordCmd, ListsDevices) {
  const CliResult run = Cli(Launch{{"record", "-l"}, AlsaHome({})});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Capture hardware:");
  size_t names = 0;
  while (names < lines.size() && lines[names] != "PCM names for -D:") {
    if (names > 0 && !lines[names].empty()) {
      EXPECT_THAT(lines[names], ::testing::MatchesRegex("  (card [0-9]+: .*, device [0-9]+: .*|"
                                                        "\\(none found\\))"));
    }
    ++names;
  }
  ASSERT_LT(names, lines.size()) << run.out;
  std::vector<std::string> pcms;
  for (size_t i = names + 1; i < lines.size(); ++i) {
    if (lines[i].rfind("    ", 0) != 0) pcms.push_back(lines[i]);
  }
  EXPECT_THAT(pcms, ::testing::Contains("null"));
  const auto ztest = std::find(lines.begin(), lines.end(), "ztest");
  ASSERT_NE(ztest, lines.end()) << run.out;
  ASSERT_GE(lines.end() - ztest, 3);
  EXPECT_EQ(ztest[1], "    Test capture");
  EXPECT_EQ(ztest[2], "    Second line");
}

// On a terminal: one line redrawn in place (carriage return, the line,
// clear to its end), with the seconds of the seconds asked for and the
// level of the last second in the file; off a terminal, or with -q, none.
TEST_F(RecordCmd, TerminalMeter) {
  const struct {
    const char* name;
    uint8_t low, high;  // each second alternates between these unsigned samples
    const char* peak;
    bool clipped;
  } cases[] = {
      {"clipping", 0, 255, "  0.0 dBFS", true},
      {"half scale", 64, 192, " -6.0 dBFS", false},
      {"silence", 128, 128, " -inf dBFS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes sound(30 * kSecond);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = (i / 7) % 2 ? c.high : c.low;
    const std::string path = Path("take.aiff");
    const CliResult run = OnTerminal({"record", "-d", "2", "-D", "zloud", path}, AlsaHome(sound));
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // Every update is one whole line, drawn over the last.
    const size_t lastUpdate = run.out.rfind('\r', run.out.find("\r\n") - 1);
    ASSERT_NE(lastUpdate, std::string::npos) << run.out;
    const std::string last = run.out.substr(lastUpdate + 1, run.out.find("\r\n") - lastUpdate - 1);
    EXPECT_THAT(last, ::testing::MatchesRegex("recording .*take.aiff  [0-9]{2}:[0-9]{2} / 00:02  "
                                              "\\[[#.]{24}\\] .*\x1b\\[K"));
    EXPECT_THAT(last, HasSubstr(c.peak));
    EXPECT_EQ(last.find("CLIP") != std::string::npos, c.clipped) << last;
    EXPECT_THAT(run.out, HasSubstr("zorvane-aiff: " + path + ": 2 whole seconds recorded"));
    ExpectFinishedRecording(path, 2);

    const CliResult quiet =
        OnTerminal({"record", "-q", "-d", "2", "-D", "zloud", path}, AlsaHome(sound));
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_THAT(quiet.out, Not(HasSubstr("\r0")));
    EXPECT_THAT(quiet.out, Not(HasSubstr("dBFS")));
  }
}

// A file that stops growing ends the recording within seconds, with its
// whole seconds and a failure that says why.
TEST_F(RecordCmd, NoGrowthEnds) {
  const std::string path = Path("take.aiff");
  Launch launch{{"record", "-d", "30", "-D", "null", path}};
  launch.inChild = [] {
    const struct rlimit small = {54 + 2 * kSecond + 100, 54 + 2 * kSecond + 100};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  const CliResult run = Finish(Start(launch), 15);
  EXPECT_EQ(run.exitCode, 1);
  // The last line: a sound server's client library may complain of the limit before it.
  ASSERT_FALSE(Lines(run.err).empty());
  EXPECT_EQ(Lines(run.err).back(), "zorvane-aiff: " + path +
                                       ": recording stopped: the file reached the size limit of "
                                       "this process (ulimit -f): File too large; 2 whole "
                                       "seconds kept");
  ExpectFinishedRecording(path, 2);
}

TEST_F(RecordCmd, AFullDiskEndsTheRecording) {
  const int status = ShellOnSmallFileSystem(
      64 << 10, "\"$CLI\" record -D null -d 30 small/take.aiff > out.txt 2> err.txt");
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadText(Path("err.txt")),
            "zorvane-aiff: small/take.aiff: 5 whole seconds recorded\n"
            "zorvane-aiff: small/take.aiff: recording stopped: the disk is full: No space left on "
            "device; 5 whole seconds kept\n");
  EXPECT_EQ(ReadText(Path("out.txt")), "");
  ExpectFinishedRecording(Path("small.after/take.aiff"), 5);
}

}  // namespace
}  // namespace zaiff_cli_test
