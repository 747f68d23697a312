// SPDX-License-Identifier: MIT
// zorvane-aiff record against a real-time capture device: a private
// PulseAudio server with a null sink (its own runtime directory and socket),
// whose monitor an ALSA configuration of the test's own names "zpulse".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli_support.h"

namespace zaiff_cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zaiff_test::ReadFileBytes;
using zaiff_test::WriteFileBytes;

constexpr size_t kSecond = 11025;

class PulseRecord : public CliTool {
 protected:
  void SetUp() override {
    CliTool::SetUp();
    const std::string socket = Path("native");
    const std::string config =
        "pcm.zpulse { type pulse server \"unix:" + socket + "\" device \"zsink.monitor\" }\n";
    ASSERT_TRUE(WriteFileBytes(Path(".asoundrc"), Bytes(config.begin(), config.end())));
    env_ = {"HOME=" + Dir(), "XDG_RUNTIME_DIR=" + Dir(), "PULSE_RUNTIME_PATH=" + Dir(),
            "PULSE_SERVER=unix:" + socket};
    for (const std::string& e : env_) putenv(const_cast<char*>(e.c_str()));
    server_ = Spawn(
        "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=false "
        "--system=false -L 'module-null-sink sink_name=zsink rate=11025 format=u8 "
        "channels=1' -L 'module-native-protocol-unix auth-anonymous=1 socket=" +
        socket + "'");
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(socket)) << "the private PulseAudio server did not come up";
    // A new sink's monitor takes a while before it delivers sound; one short
    // capture waits for that, so that the recordings start at once.
    Shell("arecord -q -D zpulse -f U8 -c 1 -r 11025 -d 1 -t raw /dev/null");
  }

  void TearDown() override {
    End(player_);
    End(server_);
    CliTool::TearDown();
  }

  static pid_t Spawn(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(), nullptr);
      _exit(127);
    }
    return pid;
  }

  static void End(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // The recording's whole seconds so far, from its size.
  size_t SecondsIn(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec || size < 54 ? 0 : (size - 54) / kSecond;
  }

  std::vector<std::string> env_;
  pid_t server_ = -1;
  pid_t player_ = -1;
};

// Nothing arrives once the server is gone: the tool notices within seconds,
// keeps the whole seconds, and fails with the reason, though --seconds asked
// for more.
TEST_F(PulseRecord, ServerDeathEnds) {
  const std::string path = Path("take.aiff");
  const pid_t pid = Start(Launch{{"record", "-d", "60", "-D", "zpulse", path}});
  for (int i = 0; i < 1000 && SecondsIn(path) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(SecondsIn(path), 2u) << "the recording never got going";
  End(server_, SIGKILL);
  const CliResult run = Finish(pid, 20);
  EXPECT_EQ(run.exitCode, 1);
  ASSERT_FALSE(Lines(run.err).empty());
  EXPECT_THAT(Lines(run.err).back(),
              ::testing::MatchesRegex("zorvane-aiff: .*take.aiff: recording stopped: no sound came "
                                      "from the capture device for [0-9]+ seconds \\(the device or "
                                      "the sound server stopped\\); [0-9]+ whole seconds kept"));
  const Bytes file = ReadFileBytes(path);
  ASSERT_GE(file.size(), 54u + 2 * kSecond);
  EXPECT_EQ((file.size() - 54) % kSecond, 0u);
  zaiff_test::ExpectSndfileReads(path, 11025,
                                 zaiff_test::Flipped(Bytes(file.begin() + 54, file.end())));
}

// A stop signal before the seconds asked for ends the recording as well as
// without --seconds: exit 0, the whole seconds kept, and a note of how far
// it got.
TEST_F(PulseRecord, SignalBeforeSeconds) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "Ctrl-C (SIGINT)"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("take" + std::to_string(c.signal) + ".aiff");
    const pid_t pid = Start(Launch{{"record", "-d", "60", "-D", "zpulse", path}});
    for (int i = 0; i < 1000 && SecondsIn(path) < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(SecondsIn(path), 1u) << "the recording never got going";
    ASSERT_EQ(kill(pid, c.signal), 0);
    const CliResult run = Finish(pid, 20);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    const size_t seconds = SecondsIn(path);
    EXPECT_EQ(lines[0], "zorvane-aiff: " + path + ": " + std::to_string(seconds) + " whole second" +
                            (seconds == 1 ? "" : "s") + " recorded");
    EXPECT_EQ(lines[1], "zorvane-aiff: " + path + ": stopped by " + c.name + " at " +
                            std::to_string(seconds) + " of 60 seconds");
    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), 54 + seconds * kSecond);
    zaiff_test::ExpectSndfileReads(path, 11025,
                                   zaiff_test::Flipped(Bytes(file.begin() + 54, file.end())));
  }
}

// In real time the line is drawn again at least once a second, its clock
// never goes back, and it shows the level of a tone played into the sink:
// from the first pieces the device reads, before the first whole second is
// in the file.
TEST_F(PulseRecord, StatusEverySecond) {
  Bytes tone(20 * kSecond);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<uint8_t>(128 + std::lround(63 * std::sin(i * 2 * M_PI * 441 / kSecond)));
  }
  ASSERT_TRUE(WriteFileBytes(Path("tone.raw"), tone));
  player_ = Spawn(
      "exec pacat --playback --raw --format=u8 --rate=11025 --channels=1 "
      "--device=zsink '" +
      Path("tone.raw") + "'");
  const std::string path = Path("take.aiff");
  const auto started = std::chrono::steady_clock::now();
  const CliResult run = OnTerminal({"record", "-d", "3", "-D", "zpulse", path}, env_);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::vector<std::string> clocks;
  for (size_t at = run.out.find("  00:"); at != std::string::npos;
       at = run.out.find("  00:", at + 1)) {
    clocks.push_back(run.out.substr(at + 2, 13));
  }
  // The run takes at least its three seconds, and the line shows at its
  // start and at least once in each whole second after.
  EXPECT_GE(clocks.size(), static_cast<size_t>(seconds)) << run.out;
  EXPECT_TRUE(std::is_sorted(clocks.begin(), clocks.end())) << run.out;
  ASSERT_FALSE(clocks.empty());
  EXPECT_EQ(clocks.front(), "00:00 / 00:03");
  EXPECT_EQ(clocks.back(), "00:03 / 00:03");
  // A tone of 63/128 of full scale: about -6 dBFS, not clipped.
  EXPECT_THAT(run.out, ::testing::ContainsRegex("-6\\.[0-9] dBFS"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("00:00 / 00:03  \\[[#.]{24}\\]  -6\\.[0-9] dBFS"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("CLIP")));
  EXPECT_THAT(run.out, HasSubstr("zorvane-aiff: " + path + ": 3 whole seconds recorded"));
}

}  // namespace
}  // namespace zaiff_cli_test
