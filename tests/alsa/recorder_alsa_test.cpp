// SPDX-License-Identifier: MIT
// The recorder end to end through ALSA, with no sound card: each test runs
// a private PulseAudio server with a null sink (its own runtime directory
// and socket) and an ALSA configuration of its own that names two capture
// PCMs: "zpulse", the null sink's monitor through ALSA's pulse plugin, and
// "zfile", the same clock with every frame's bytes taken from a known file
// by ALSA's file plugin.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/capture_alsa.h"
#include "io/file_stream.h"
#include "process_probe.h"
#include "test_support.h"
#include "zorvaneaiff.h"

namespace {

using namespace zaiff_test;

constexpr size_t kSecond = 11025;

// Bytes with no short period, so a lost or repeated stretch cannot line up.
Bytes Noise(size_t count, uint32_t seed) {
  Bytes out(count);
  uint32_t x = seed;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

pid_t Spawn(const std::vector<std::string>& args, int stdinFd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (stdinFd >= 0) dup2(stdinFd, 0);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

bool CanConnect(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class RecorderAlsa : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    socket_ = Path("native");
    stream_ = Noise(75 * kSecond, 0x2545F491);
    ASSERT_TRUE(WriteFileBytes(Path("stream.raw"), stream_));
    const std::string config = "pcm.zpulse { type pulse server \"unix:" + socket_ +
                               "\" device \"zsink.monitor\" }\n"
                               "pcm.zfile { type file slave.pcm \"zpulse\" file \"/dev/null\" "
                               "infile \"" +
                               Path("stream.raw") + "\" format \"raw\" }\n";
    // Read last of all ALSA's configuration, so it may override "default".
    ASSERT_TRUE(WriteFileBytes(Path(".asoundrc"), Bytes(config.begin(), config.end())));

    setenv("HOME", Dir().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", Dir().c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", Dir().c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    snd_config_update_free_global();

    server_ = Spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
         "--system=false", "-L", "module-null-sink sink_name=zsink rate=11025 format=u8 channels=1",
         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        -1);
    for (int i = 0; i < 200 && !CanConnect(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(CanConnect(socket_)) << "the private PulseAudio server did not come up";
    WarmUp();
  }

  // A new server's sink takes a while (seconds, at times) before its
  // monitor delivers sound; wait for that here, so a test's recording
  // time is the time it asked for.
  static void WarmUp() {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(snd_pcm_open(&pcm, "zpulse", SND_PCM_STREAM_CAPTURE, 0), 0);
    ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 11025, 1,
                                 500000),
              0);
    unsigned char frames[1103];
    EXPECT_EQ(snd_pcm_readi(pcm, frames, sizeof frames),
              static_cast<snd_pcm_sframes_t>(sizeof frames));
    snd_pcm_close(pcm);
    snd_config_update_free_global();
  }
  void TearDown() override {
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    AIFFRecorderStop();
    End(player_);
    End(server_);
    ScratchDir::TearDown();
  }

  // Plays bytes (u8 mono at 11,025 Hz) into the null sink.
  void Play(const Bytes& bytes) {
    ASSERT_TRUE(WriteFileBytes(Path("play.raw"), bytes));
    const int fd = open(Path("play.raw").c_str(), O_RDONLY);
    player_ = Spawn({"pacat", "--playback", "--raw", "--format=u8", "--rate=11025", "--channels=1",
                     "--device=zsink"},
                    fd);
    close(fd);
  }

  int32_t Start(const char* device) {
    setenv("AUDIODEV", device, 1);
    return AIFFRecorderStart(U16(Path("take.aiff")).c_str());
  }

  // The samples a finished recording holds, back in unsigned form; checks
  // that its header counts them.
  Bytes Recorded(uint32_t blocks) {
    const Bytes file = ReadFileBytes(Path("take.aiff"));
    EXPECT_EQ(file.size(), 54 + blocks * kSecond);
    if (file.size() < 54) return {};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), zaiff_model::RecordingHeader(blocks));
    return Flipped(Bytes(file.begin() + 54, file.end()));
  }

  std::string socket_;
  Bytes stream_;
  pid_t server_ = -1;
  pid_t player_ = -1;
};

TEST_F(RecorderAlsa, MinuteByteForByte) {
  const zaiff::CaptureAlsaCounts before = zaiff::CaptureAlsaCountsSinceLoad();
  ASSERT_EQ(Start("zfile"), AIFF_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(60500));
  const uint32_t blocks = AIFFRecorderStop();
  const zaiff::CaptureAlsaCounts after = zaiff::CaptureAlsaCountsSinceLoad();

  EXPECT_GE(blocks, 59u);
  EXPECT_LE(blocks, 61u);
  EXPECT_TRUE(Recorded(blocks) == Bytes(stream_.begin(), stream_.begin() + blocks * kSecond));
  EXPECT_EQ(after.overruns, before.overruns);
  EXPECT_EQ(after.lostFrames, before.lostFrames);
  ExpectSndfileReads(Path("take.aiff"), 11025,
                     Bytes(stream_.begin(), stream_.begin() + blocks * kSecond));
}

// Lets every write through, but the third (the second block) only after a
// stall longer than the gap between blocks: meanwhile the device has no
// buffer, and the sound of that moment must wait in the holding area.
std::atomic<int> writesSeen{0};
size_t StallOnce(size_t asked, int*) {
  if (++writesSeen == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return asked;
}

TEST_F(RecorderAlsa, StalledWriteNoGap) {
  const Bytes signal = Noise(40 * kSecond, 0x9E3779B9);
  Play(signal);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the sink is playing it

  const zaiff::CaptureAlsaCounts before = zaiff::CaptureAlsaCountsSinceLoad();
  writesSeen = 0;
  zaiff::StreamSetFaultHooks(nullptr, StallOnce);
  ASSERT_EQ(Start("zpulse"), AIFF_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(8500));
  const uint32_t blocks = AIFFRecorderStop();
  zaiff::StreamSetFaultHooks(nullptr, nullptr);
  const zaiff::CaptureAlsaCounts after = zaiff::CaptureAlsaCountsSinceLoad();

  ASSERT_GE(blocks, 7u);
  const Bytes recorded = Recorded(blocks);
  ASSERT_EQ(recorded.size(), blocks * kSecond);
  // Where in the signal the recording began; from there on every byte.
  const Bytes opening(recorded.begin(), recorded.begin() + 64);
  const auto at = std::search(signal.begin(), signal.end(), opening.begin(), opening.end());
  ASSERT_NE(at, signal.end()) << "the recording does not start inside the played signal";
  const size_t offset = static_cast<size_t>(at - signal.begin());
  ASSERT_LE(offset + recorded.size(), signal.size());
  size_t firstDifference = recorded.size();
  for (size_t i = 0; i < recorded.size(); ++i) {
    if (recorded[i] != signal[offset + i]) {
      firstDifference = i;
      break;
    }
  }
  EXPECT_EQ(firstDifference, recorded.size())
      << "a break in the sound at sample " << firstDifference;
  EXPECT_EQ(after.overruns, before.overruns);
  EXPECT_EQ(after.lostFrames, before.lostFrames);
  EXPECT_GT(after.heldFrames,
            before.heldFrames);  // the stall did leave the device without a buffer
}

// The start fails before the file is touched: one that was there keeps
// what it held, and none is left where there was none. errno is ALSA's
// reason.
TEST_F(RecorderAlsa, NoDeviceOpenFails) {
  const Bytes oldTake = Concat(zaiff_model::RecordingHeader(1), Noise(kSecond, 7));
  struct Case {
    const char* name;
    const char* audiodev;  // nullptr: ALSA's default, pointed at a card that does not exist
    bool fileThere;
  } cases[] = {{"default on a missing card", nullptr, false},
               {"unknown PCM name", "no_such_pcm", true}};
  // Neither name is there to open.
  constexpr int kCause = ENOENT;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("take.aiff").c_str());
    if (c.fileThere) {
      ASSERT_TRUE(WriteFileBytes(Path("take.aiff"), oldTake));
    }
    if (c.audiodev) {
      setenv("AUDIODEV", c.audiodev, 1);
    } else {
      unsetenv("AUDIODEV");
      // With no sound server running, so that ALSA's pulse hook leaves "default" alone.
      setenv("PULSE_SERVER", ("unix:" + Path("no-server")).c_str(), 1);
      const std::string config = "pcm.!default { type hw card 29 }\n";
      ASSERT_TRUE(WriteFileBytes(Path(".asoundrc"), Bytes(config.begin(), config.end())));
      snd_config_update_free_global();
    }
    errno = 0;
    EXPECT_EQ(AIFFRecorderStart(U16(Path("take.aiff")).c_str()), AIFF_ERR_OPEN);
    EXPECT_EQ(errno, kCause);
    EXPECT_EQ(AIFFRecorderStop(), 0u);
    if (c.fileThere) {
      EXPECT_TRUE(ReadFileBytes(Path("take.aiff")) == oldTake);
    } else {
      EXPECT_FALSE(Exists(Path("take.aiff")));
    }
  }
}

// The shipped library in a child process that never calls stop: leaving the
// process, or unloading the library, finishes the file all the same.
TEST_F(RecorderAlsa, ExitFinishesFile) {
  for (const bool unload : {false, true}) {
    SCOPED_TRACE(unload ? "dlclose" : "exit");
    unlink(Path("take.aiff").c_str());
    snd_config_update_free_global();
    setenv("AUDIODEV", "zfile", 1);
    const pid_t child = Spawn({ZAIFF_RECORDER_CHILD, ZAIFF_SHARED_LIBRARY_PATH, Path("take.aiff"),
                               unload ? "unload" : "exit", "3500"},
                              -1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const Bytes file = ReadFileBytes(Path("take.aiff"));
    ASSERT_GE(file.size(), 54u);
    const uint32_t blocks = static_cast<uint32_t>((file.size() - 54) / kSecond);
    EXPECT_GE(blocks, 1u);
    EXPECT_TRUE(Recorded(blocks) == Bytes(stream_.begin(), stream_.begin() + blocks * kSecond));
  }
}

// Waits until the recording's file holds at least bytes (false after ms).
bool WaitForFileSize(const std::string& path, size_t bytes, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The sound server dies in the middle of a recording through ALSA's pulse
// plugin: the file stops growing, stop returns promptly with the whole
// seconds recorded, and nothing hangs or crashes, then or at the next start.
TEST_F(RecorderAlsa, VanishingKeepsSeconds) {
  const std::string path = Path("take.aiff");
  ASSERT_EQ(Start("zpulse"), AIFF_OK);
  ASSERT_TRUE(WaitForFileSize(path, 54 + 2 * kSecond, 10000)) << "no sound in ten seconds";

  kill(server_, SIGKILL);
  waitpid(server_, nullptr, 0);
  server_ = -1;
  // A second already under way may still land; after that, nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const size_t settled = FileSize(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(FileSize(path), settled) << "the file kept growing with no device";

  uint32_t blocks;
  const auto stopBegan = std::chrono::steady_clock::now();
  {
    zaiff_rel::Watchdog watchdog(std::chrono::seconds(20), "stop after the device vanished");
    blocks = AIFFRecorderStop();
  }
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - stopBegan)
                          .count();
  std::printf("device lost: stop took %lld ms and kept %u seconds\n",
              static_cast<long long>(stopMs), blocks);
  EXPECT_LT(stopMs, 5000) << "stop did not return promptly";
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(settled, 54 + blocks * kSecond);
  Recorded(blocks);  // the header counts exactly the seconds in the file

  // With the server gone, the next start is refused, does not hang, and
  // leaves the take just finished as it is.
  const Bytes finished = ReadFileBytes(path);
  zaiff_rel::Watchdog watchdog(std::chrono::seconds(20), "start with no sound server");
  EXPECT_EQ(Start("zpulse"), AIFF_ERR_OPEN);
  EXPECT_EQ(AIFFRecorderStop(), 0u);
  EXPECT_TRUE(ReadFileBytes(path) == finished);
}

// A PCM that never runs dry (ALSA's null device always has a buffer to
// read): the stop keeps what was held when it was asked for, and ends with
// every thread the recording started joined.
TEST_F(RecorderAlsa, NullDeviceJoinsThreads) {
  const size_t threads = zaiff_rel::Threads();
  ASSERT_EQ(Start("null"), AIFF_OK);
  ASSERT_TRUE(WaitForFileSize(Path("take.aiff"), 54 + kSecond, 10000));
  const uint32_t blocks = AIFFRecorderStop();
  EXPECT_GE(blocks, 1u);
  EXPECT_EQ(FileSize(Path("take.aiff")), 54 + blocks * kSecond);
  EXPECT_EQ(zaiff_rel::ThreadsOnceJoined(threads), threads);
}

// Start and stop against the real-time device, fifty times: no descriptor,
// thread or heap is left behind. Most cycles stop at once, some after a
// whole second, and every one leaves a file that its header describes.
TEST_F(RecorderAlsa, FiftyCyclesNoLeak) {
  const std::string path = Path("take.aiff");
  auto cycle = [&](int i) {
    ASSERT_EQ(Start("zpulse"), AIFF_OK) << "cycle " << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(WaitForFileSize(path, 54 + kSecond, 10000)) << "cycle " << i;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * (i % 5)));
    }
    const uint32_t blocks = AIFFRecorderStop();
    EXPECT_EQ(FileSize(path), 54 + blocks * kSecond) << "cycle " << i;
    if (i % 10 == 0) {
      EXPECT_GE(blocks, 1u) << "cycle " << i;
    }
  };
  // The first recording loads what stays for the process's life (ALSA's
  // configuration, the sound server's client state).
  cycle(0);
  cycle(1);
  const size_t descriptors = zaiff_rel::OpenDescriptors();
  const size_t threads = zaiff_rel::Threads();
  const size_t heap = zaiff_rel::HeapInUse();
  constexpr int kCycles = 50;
  for (int i = 2; i < 2 + kCycles && !HasFatalFailure(); ++i) cycle(i);
  std::printf("%d real-time cycles: descriptors %zu -> %zu, threads %zu -> %zu, heap %zu -> %zu\n",
              kCycles, descriptors, zaiff_rel::OpenDescriptors(), threads,
              zaiff_rel::ThreadsOnceJoined(threads), heap, zaiff_rel::HeapInUse());
  EXPECT_EQ(zaiff_rel::OpenDescriptors(), descriptors);
  EXPECT_EQ(zaiff_rel::ThreadsOnceJoined(threads), threads);
  // The heap is only printed: libasound and libpulse keep some hundred
  // bytes per open in caches they still reach (LeakSanitizer, under the asan
  // preset, finds nothing unreachable here). The scripted soak counts the
  // recorder's own heap exactly.
}

}  // namespace
