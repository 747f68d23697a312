// SPDX-License-Identifier: MIT
// The recorder against the scripted capture device: what reaches the file
// and the device for each block, each failure and each out-of-order call of
// the two exports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aiff/aiff_format.h"
#include "frame/library_entry.h"
#include "io/file_stream.h"
#include "recorder/recorder.h"
#include "scripted_capture.h"
#include "test_support.h"
#include "zorvaneaiff.h"

namespace {

using namespace zaiff_test;
using scripted::Call;
using zaiff::CaptureResult;

constexpr size_t kBlock = 11025;

const Bytes kPlaceholder = zaiff_model::Placeholder();

// Second i of a recording: distinct from every other second.
Bytes Second(int i) {
  return Ramp(kBlock, static_cast<uint8_t>(37 * i + 1));
}

Bytes Seconds(int first, int count) {
  Bytes all;
  for (int i = first; i < first + count; ++i) all = Concat(all, Second(i));
  return all;
}

void Capture(const Bytes& bytes) {
  ASSERT_TRUE(scripted::PostCapture(bytes.data(), bytes.size()));
  scripted::WaitDelivered();
}

class Recorder : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    scripted::Reset();
  }
  void TearDown() override {
    scripted::ReleaseHandBack();
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    AIFFRecorderStop();
    EXPECT_FALSE(scripted::DeviceOpen());
    ScratchDir::TearDown();
  }

  int32_t Start(const std::string& name) { return AIFFRecorderStart(U16(Path(name)).c_str()); }
  Bytes File(const std::string& name) { return ReadFileBytes(Path(name)); }
};

TEST_F(Recorder, WritesEachSecond) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  EXPECT_EQ(File("take.aiff"), kPlaceholder);

  Capture(Seconds(0, 2));
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Seconds(0, 2))));
  EXPECT_EQ(zaiff::AIFFRecorderTestBlockCount(), 2u);
}

TEST_F(Recorder, StopKeepsWholeSecs) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  const Bytes sound = Seconds(0, 4);
  Capture(Bytes(sound.begin(), sound.begin() + 3 * kBlock + 7 * kBlock / 10));  // 3.7 s

  EXPECT_EQ(AIFFRecorderStop(), 3u);
  const Bytes file = File("take.aiff");
  ASSERT_EQ(file.size(), 54u + 33075u);
  EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 8), Hex("00008161"));
  EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 26), Hex("00008133"));
  EXPECT_EQ(Bytes(file.begin() + 42, file.begin() + 46), Hex("0000813B"));
  EXPECT_EQ(file, Concat(zaiff_model::RecordingHeader(3), Flipped(Seconds(0, 3))));
  ExpectSndfileReads(Path("take.aiff"), 11025, Seconds(0, 3));

  // Each full buffer went straight back to the device, from the handler.
  std::vector<Call> seen;
  for (const scripted::CallRecord& record : scripted::Calls()) seen.push_back(record.call);
  EXPECT_EQ(seen, (std::vector<Call>{Call::Open, Call::Start, Call::HandBack, Call::HandBack,
                                     Call::HandBack, Call::Stop, Call::Close}));
  for (const scripted::CallRecord& record : scripted::Calls()) {
    if (record.call == Call::HandBack) {
      EXPECT_TRUE(record.onNotificationThread);
      EXPECT_EQ(record.device, scripted::Device());
    }
  }
}

TEST_F(Recorder, EarlyStopIsEmpty) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Ramp(kBlock - 1));
  EXPECT_EQ(AIFFRecorderStop(), 0u);
  EXPECT_EQ(File("take.aiff"), zaiff_model::HeaderBytes({46, 0, 8, zaiff_model::kRate11025, 8}));
}

// The meter hears each piece the device reads, long before its second is
// whole: the loudest sample since the last look, as the file will hold it,
// and nothing from an earlier recording.
TEST_F(Recorder, PeakOfEachPiece) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  EXPECT_EQ(zaiff::AIFFRecorderTakePeak(), -1);
  const struct {
    uint8_t low, high;  // the piece alternates between these unsigned samples
    int peak;
  } pieces[] = {
      {64, 192, 64}, {128, 128, 0}, {127, 129, 1}, {0, 128, 128}, {128, 255, 127}, {1, 250, 127},
  };
  for (const auto& piece : pieces) {
    SCOPED_TRACE(piece.peak);
    Bytes sound(kBlock / 10);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = i % 2 ? piece.high : piece.low;
    Capture(sound);
    EXPECT_EQ(zaiff::AIFFRecorderTakePeak(), piece.peak);
    EXPECT_EQ(zaiff::AIFFRecorderTakePeak(), -1);  // taken
  }
  EXPECT_EQ(File("take.aiff"), kPlaceholder);  // not a whole second yet
  // Two pieces between looks: the louder.
  Capture(Bytes(100, 100));
  Capture(Bytes(100, 150));
  EXPECT_EQ(zaiff::AIFFRecorderTakePeak(), 28);

  Capture(Bytes(100, 255));
  EXPECT_EQ(AIFFRecorderStop(), 0u);
  ASSERT_EQ(Start("again.aiff"), AIFF_OK);
  EXPECT_EQ(zaiff::AIFFRecorderTakePeak(), -1);
}

TEST_F(Recorder, AsksForSecondBlocks) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  const scripted::OpenRequest asked = scripted::LastOpen();
  EXPECT_TRUE(asked.defaultDevice);
  EXPECT_EQ(asked.rate, 11025u);
  EXPECT_EQ(asked.blockBytes, kBlock);
  EXPECT_EQ(AIFFRecorderStop(), 0u);

  // The internal start opens the device it is given.
  const zaiff::AIFFRecorderStarted named = zaiff::AIFFRecorderStartWith(
      U16(Path("take.aiff")).c_str(), zaiff::AIFFRecorderRequest{"plughw:1,0", nullptr});
  ASSERT_EQ(named.result, AIFF_OK);
  EXPECT_FALSE(scripted::LastOpen().defaultDevice);
  EXPECT_EQ(scripted::LastOpen().deviceName, "plughw:1,0");
}

// The device's own cause comes back with its failure: as errno from the
// export, as a value from the internal start.
TEST_F(Recorder, DeviceCauseTravels) {
  const struct {
    Call failing;
    CaptureResult failure;
    int cause;
    int32_t result;
  } cases[] = {
      {Call::Open, CaptureResult::kOpenFailed, ENOENT, AIFF_ERR_OPEN},
      {Call::Open, CaptureResult::kOpenFailed, EBUSY, AIFF_ERR_OPEN},
      {Call::Start, CaptureResult::kQueueFailed, EIO, AIFF_ERR_ADDBUFFER},
      {Call::Start, CaptureResult::kStartFailed, ENODEV, AIFF_ERR_START},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    scripted::Reset();
    scripted::FailNext(c.failing, c.failure, c.cause);
    errno = 0;
    EXPECT_EQ(Start("take.aiff"), c.result);
    EXPECT_EQ(errno, c.cause);
    scripted::FailNext(c.failing, c.failure, c.cause);
    const zaiff::AIFFRecorderStarted started = zaiff::AIFFRecorderStartWith(
        U16(Path("take.aiff")).c_str(), zaiff::AIFFRecorderRequest{nullptr, nullptr});
    EXPECT_EQ(started.result, c.result);
    EXPECT_EQ(started.cause, c.cause);
    EXPECT_FALSE(scripted::DeviceOpen());
    EXPECT_TRUE(Entries().empty());
  }
}

volatile std::sig_atomic_t callOff = 0;

// Lets every write through, and calls the start off at the first.
size_t CallOffAtWrite(size_t asked, int*) {
  callOff = 1;
  return asked;
}

// A start called off by its flag, whenever that is, undoes itself as a
// failed one does: the old take as it was, or no file where there was none,
// and the device closed again.
TEST_F(Recorder, CalledOffUndoes) {
  const struct When {
    const char* name;
    bool before;      // raised before the start
    bool insideOpen;  // while the device opens
    bool atWrite;     // while the placeholder is written
    size_t deviceCalls;
  } whens[] = {
      {"before the start", true, false, false, 0},
      {"while the device opens", false, true, false, 4},
      {"as the placeholder is written", false, false, true, 4},
  };
  const Bytes oldTake = Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2)));
  for (const When& w : whens) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (existed ? ", an old take" : ", no file"));
      unlink(Path("take.aiff").c_str());
      if (existed) {
        ASSERT_TRUE(WriteFileBytes(Path("take.aiff"), oldTake));
      }
      scripted::Reset();
      callOff = w.before ? 1 : 0;
      if (w.insideOpen) scripted::RunInsideNextOpen([] { callOff = 1; });
      if (w.atWrite) zaiff::StreamSetFaultHooks(nullptr, CallOffAtWrite);
      const zaiff::AIFFRecorderStarted started = zaiff::AIFFRecorderStartWith(
          U16(Path("take.aiff")).c_str(), zaiff::AIFFRecorderRequest{nullptr, &callOff});
      zaiff::StreamSetFaultHooks(nullptr, nullptr);
      EXPECT_EQ(started.result, zaiff::kAIFFRecorderCalledOff);
      EXPECT_EQ(started.cause, 0);
      EXPECT_EQ(scripted::Calls().size(), w.deviceCalls);
      EXPECT_FALSE(scripted::DeviceOpen());
      if (existed) {
        EXPECT_EQ(File("take.aiff"), oldTake);
      } else {
        EXPECT_TRUE(Entries().empty());
      }
      EXPECT_EQ(AIFFRecorderStop(), 0u);
    }
  }
}

TEST_F(Recorder, LateDataIgnored) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  zaiff::AIFFRecorderTestRaiseStopping();
  Capture(Second(1));
  EXPECT_EQ(scripted::CountCalls(Call::HandBack), 1u);  // not handed back
  EXPECT_EQ(zaiff::AIFFRecorderTestBlockCount(), 1u);
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Second(0))));
  EXPECT_EQ(AIFFRecorderStop(), 1u);
}

// Lets through the first allowance bytes written, then fails every write.
std::atomic<size_t> allowance{0};
size_t Allow(size_t asked, int*) {
  size_t left = allowance.load();
  const size_t granted = asked < left ? asked : left;
  allowance.store(left - granted);
  return granted;
}

// Fails the next write after ten of its bytes, as a passing fault would;
// the writes after it go through.
std::atomic<int> writesToFail{0};
size_t FailOneWrite(size_t asked, int*) {
  return writesToFail.fetch_sub(1) > 0 ? std::min<size_t>(asked, 10) : asked;
}

std::vector<Call> CallsMade() {
  std::vector<Call> seen;
  for (const scripted::CallRecord& record : scripted::Calls()) seen.push_back(record.call);
  return seen;
}

TEST_F(Recorder, FailedStartKeepsFile) {
  const std::vector<Call> openedAndClosed = {Call::Open, Call::Start, Call::Stop, Call::Close};
  const struct Failure {
    const char* name;
    bool deviceFails;  // else the placeholder write fails
    Call failing;
    CaptureResult failure;
    int32_t result;
    std::vector<Call> deviceCalls;
  } failures[] = {
      {"device open fails",
       true,
       Call::Open,
       CaptureResult::kOpenFailed,
       AIFF_ERR_OPEN,
       {Call::Open}},
      {"buffer refused", true, Call::Start, CaptureResult::kQueueFailed, AIFF_ERR_ADDBUFFER,
       openedAndClosed},
      {"capture does not start", true, Call::Start, CaptureResult::kStartFailed, AIFF_ERR_START,
       openedAndClosed},
      {"placeholder write fails", false, Call::Open, CaptureResult::kOk, AIFF_ERR_DEST,
       openedAndClosed},
  };
  const struct Before {
    const char* name;
    bool exists;
    Bytes bytes;
  } befores[] = {
      {"no file", false, {}},
      {"an old take", true, Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2)))},
      {"a file shorter than a header", true, Ramp(20, 0x41)},
      {"an empty file", true, {}},
  };
  const std::string path = Path("take.aiff");
  for (const Failure& f : failures) {
    for (const Before& b : befores) {
      SCOPED_TRACE(std::string(f.name) + ", " + b.name);
      unlink(path.c_str());
      if (b.exists) {
        ASSERT_TRUE(WriteFileBytes(path, b.bytes));
      }
      scripted::Reset();
      if (f.deviceFails) {
        scripted::FailNext(f.failing, f.failure);
      } else {
        writesToFail = 1;
        zaiff::StreamSetFaultHooks(nullptr, FailOneWrite);
      }
      EXPECT_EQ(Start("take.aiff"), f.result);
      zaiff::StreamSetFaultHooks(nullptr, nullptr);

      EXPECT_FALSE(scripted::DeviceOpen());
      EXPECT_EQ(CallsMade(), f.deviceCalls);
      if (b.exists) {
        EXPECT_EQ(File("take.aiff"), b.bytes);
      }
      EXPECT_EQ(Entries(),
                b.exists ? std::vector<std::string>{"take.aiff"} : std::vector<std::string>{});
      // Nothing of it is left open: stop has nothing to do, and the next
      // start (which a hold left behind would refuse) works.
      EXPECT_EQ(AIFFRecorderStop(), 0u);
      EXPECT_EQ(CallsMade(), f.deviceCalls);
      ASSERT_EQ(Start("take.aiff"), AIFF_OK);
      EXPECT_EQ(AIFFRecorderStop(), 0u);
      EXPECT_EQ(File("take.aiff"), zaiff_model::RecordingHeader(0));
    }
  }
}

// A start that fails takes away the file it made, and only that: a file
// another writer renamed over the name while the device was opening is
// theirs, and stays.
TEST_F(Recorder, FailedStartKeepsOthers) {
  const Bytes theirs = Ramp(300, 0x21);
  const struct {
    const char* name;
    Call failing;
    CaptureResult failure;
    bool writeFails;
    int32_t result;
  } cases[] = {
      {"device open fails", Call::Open, CaptureResult::kOpenFailed, false, AIFF_ERR_OPEN},
      {"capture does not start", Call::Start, CaptureResult::kStartFailed, false, AIFF_ERR_START},
      {"placeholder write fails", Call::Open, CaptureResult::kOk, true, AIFF_ERR_DEST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("take.aiff").c_str());
    scripted::Reset();
    scripted::FailNext(c.failing, c.failure);
    scripted::RunInsideNextOpen([this, &theirs] {
      ASSERT_TRUE(WriteFileBytes(Path("theirs.tmp"), theirs));
      ASSERT_EQ(rename(Path("theirs.tmp").c_str(), Path("take.aiff").c_str()), 0);
    });
    if (c.writeFails) {
      writesToFail = 1;
      zaiff::StreamSetFaultHooks(nullptr, FailOneWrite);
    }
    EXPECT_EQ(Start("take.aiff"), c.result);
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    EXPECT_EQ(File("take.aiff"), theirs);
    EXPECT_EQ(Entries(), std::vector<std::string>{"take.aiff"});
  }
}

// Fails the first write with ENOSPC and the second with EIO; the rest go
// through.
std::atomic<int> writesSeen{0};
size_t FullThenBroken(size_t asked, int* cause) {
  const int write = writesSeen.fetch_add(1);
  if (write > 1) return asked;
  *cause = write == 0 ? ENOSPC : EIO;
  return 0;
}

// errno after a failed start names why it failed, the placeholder's write,
// not a later failure of putting the old bytes back.
TEST_F(Recorder, FailedStartFirstCause) {
  const Bytes old = Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2)));
  ASSERT_TRUE(WriteFileBytes(Path("take.aiff"), old));
  writesSeen = 0;
  zaiff::StreamSetFaultHooks(nullptr, FullThenBroken);
  errno = 0;
  EXPECT_EQ(Start("take.aiff"), AIFF_ERR_DEST);
  const int error = errno;
  zaiff::StreamSetFaultHooks(nullptr, nullptr);
  EXPECT_EQ(error, ENOSPC);
  EXPECT_GE(writesSeen.load(), 2);  // the put-back was tried, and failed
  EXPECT_EQ(AIFFRecorderStop(), 0u);
}

TEST_F(Recorder, StartReplacesFile) {
  ASSERT_TRUE(WriteFileBytes(Path("take.aiff"),
                             Concat(zaiff_model::RecordingHeader(3), Flipped(Seconds(5, 3)))));
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  EXPECT_EQ(File("take.aiff"), kPlaceholder);
  Capture(Second(0));
  EXPECT_EQ(AIFFRecorderStop(), 1u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(1), Flipped(Second(0))));
}

TEST_F(Recorder, BadFileOpensNoDevice) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"directory missing", Path("missing/take.aiff")},
      {"path is a directory", Dir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::Reset();
    EXPECT_EQ(AIFFRecorderStart(U16(c.path).c_str()), AIFF_ERR_DEST);
    EXPECT_TRUE(scripted::Calls().empty());
    EXPECT_EQ(AIFFRecorderStop(), 0u);
    EXPECT_TRUE(scripted::Calls().empty());
  }
  EXPECT_FALSE(Exists(Path("missing")));
}

TEST_F(Recorder, SecondStartRefused) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  const size_t calls = scripted::Calls().size();

  for (const char* name : {"other.aiff", "take.aiff"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(Start(name), AIFF_ERR_BUSY);
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_FALSE(Exists(Path("other.aiff")));
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Second(0))));
  EXPECT_EQ(scripted::Calls().size(), calls);

  Capture(Second(1));
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
}

// Runs each of count calls on a thread of its own, all let go at once; the
// results in the order given.
template <typename Result>
std::vector<Result> AllAtOnce(int count, const std::function<Result(int)>& call) {
  std::vector<Result> results(static_cast<size_t>(count));
  std::atomic<int> waiting{count};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      results[static_cast<size_t>(i)] = call(i);
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// A host that calls the exports from several threads at once: one start
// wins and the others are refused without touching it, or making their own
// files; of the stops that follow, one finishes the recording.
TEST_F(Recorder, RacingStartsOneWins) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    scripted::Reset();
    const std::vector<std::pair<int32_t, int>> started =
        AllAtOnce<std::pair<int32_t, int>>(kThreads, [this](int i) {
          errno = 0;
          const int32_t result = Start("take" + std::to_string(i) + ".aiff");
          return std::make_pair(result, errno);
        });
    std::vector<int> winners;
    for (int i = 0; i < kThreads; ++i) {
      const auto& s = started[static_cast<size_t>(i)];
      if (s.first == AIFF_OK) {
        winners.push_back(i);
        continue;
      }
      EXPECT_EQ(s.first, AIFF_ERR_BUSY);
      EXPECT_EQ(s.second, EBUSY);
    }
    ASSERT_EQ(winners.size(), 1u);
    const std::string take = "take" + std::to_string(winners[0]) + ".aiff";
    EXPECT_EQ(Entries(), std::vector<std::string>{take});
    EXPECT_EQ(scripted::CountCalls(Call::Open), 1u);
    EXPECT_EQ(File(take), kPlaceholder);
    Capture(Second(round));

    std::vector<uint32_t> stopped =
        AllAtOnce<uint32_t>(kThreads, [](int) { return AIFFRecorderStop(); });
    std::sort(stopped.begin(), stopped.end());
    std::vector<uint32_t> expected(kThreads, 0);
    expected.back() = 1;
    EXPECT_EQ(stopped, expected);
    EXPECT_FALSE(scripted::DeviceOpen());
    EXPECT_EQ(File(take), Concat(zaiff_model::RecordingHeader(1), Flipped(Second(round))));
    ASSERT_EQ(unlink(Path(take).c_str()), 0);
  }
}

// A stop that meets a start under way finds no recording and leaves the
// start to finish; the stop after it ends that recording.
TEST_F(Recorder, StopRacingStart) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    scripted::Reset();
    const std::vector<uint32_t> results = AllAtOnce<uint32_t>(2, [this](int i) {
      return i == 0 ? static_cast<uint32_t>(Start("take.aiff")) : AIFFRecorderStop();
    });
    EXPECT_EQ(results[0], static_cast<uint32_t>(AIFF_OK));
    EXPECT_EQ(results[1], 0u);
    EXPECT_EQ(AIFFRecorderStop(), 0u);
    EXPECT_FALSE(scripted::DeviceOpen());
    EXPECT_EQ(scripted::CountCalls(Call::Close), 1u);
    EXPECT_EQ(File("take.aiff"), zaiff_model::RecordingHeader(0));
  }
}

// The lock another process sees on path, as it would look for one: a write
// lock over the whole file. F_UNLCK when there is none.
struct flock LockSeenOn(const std::string& path) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return probe;
  EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0);
  close(fd);
  return probe;
}

TEST_F(Recorder, HoldsWholeFileLock) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  const struct flock held = LockSeenOn(Path("take.aiff"));
  EXPECT_EQ(held.l_type, F_WRLCK);
  EXPECT_EQ(held.l_whence, SEEK_SET);
  EXPECT_EQ(held.l_start, 0);
  EXPECT_EQ(held.l_len, 0);   // to the end of the file, however far it grows
  EXPECT_EQ(held.l_pid, -1);  // an open file description's lock, not a process's

  // Even a reader's lock is refused while the recording runs.
  const int fd = open(Path("take.aiff").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock reading = {};
  reading.l_type = F_RDLCK;
  reading.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &reading), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fd);

  Capture(Second(0));
  EXPECT_EQ(AIFFRecorderStop(), 1u);
  EXPECT_EQ(LockSeenOn(Path("take.aiff")).l_type, F_UNLCK);
}

TEST_F(Recorder, WriterHeldIsBusy) {
  const Bytes before = Concat(zaiff_model::RecordingHeader(1), Flipped(Second(7)));
  ASSERT_TRUE(WriteFileBytes(Path("take.aiff"), before));
  // Held as another recorder holds it; OFD locks conflict between open file
  // descriptions, whichever processes they are in.
  const int other = open(Path("take.aiff").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock hold = {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &hold), 0);

  errno = 0;
  EXPECT_EQ(Start("take.aiff"), AIFF_ERR_BUSY);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(scripted::Calls().empty());
  EXPECT_EQ(File("take.aiff"), before);
  EXPECT_EQ(AIFFRecorderStop(), 0u);

  close(other);
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  EXPECT_EQ(AIFFRecorderStop(), 0u);
}

// recorder_child in its "stop" mode: the shipped library in a process of
// its own. It prints "start RESULT ERRNO"; after a start that worked it
// records until its standard input ends, then prints "stop BLOCKS".
class Child {
 public:
  explicit Child(const std::string& destination) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(ZAIFF_RECORDER_CHILD, ZAIFF_RECORDER_CHILD, ZAIFF_SHARED_LIBRARY_PATH,
            destination.c_str(), "stop", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    EndInput();
    if (output_ >= 0) close(output_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // The next line the child prints; empty after ten seconds or at its end.
  std::string Line() {
    std::string line;
    char c;
    pollfd ready = {output_, POLLIN, 0};
    while (poll(&ready, 1, 10000) == 1 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void EndInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The size of path once it holds at least bytes; what it holds after ten
// seconds otherwise.
size_t WaitForSize(const std::string& path, size_t bytes) {
  struct stat st = {};
  for (int waited = 0; waited < 10000; waited += 10) {
    if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<size_t>(st.st_size);
}

TEST_F(Recorder, OnePerFileAcrossPids) {
  // Another process asks for the file this one records.
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  {
    Child second(Path("take.aiff"));
    EXPECT_EQ(second.Line(),
              "start " + std::to_string(AIFF_ERR_BUSY) + " " + std::to_string(EBUSY));
  }
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Second(0))));
  Capture(Second(1));
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));

  // This process asks for a file another records (from ALSA's null device).
  setenv("AUDIODEV", "null", 1);
  Child first(Path("other.aiff"));
  unsetenv("AUDIODEV");
  ASSERT_EQ(first.Line(), "start " + std::to_string(AIFF_OK) + " 0");
  const size_t recorded = WaitForSize(Path("other.aiff"), 54 + kBlock);
  ASSERT_GE(recorded, 54 + kBlock) << "the other recording did not get going";
  scripted::Reset();
  errno = 0;
  EXPECT_EQ(Start("other.aiff"), AIFF_ERR_BUSY);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(scripted::Calls().empty());
  const Bytes during = File("other.aiff");
  EXPECT_GE(during.size(), recorded) << "the other recording's file was cut";
  EXPECT_EQ(Bytes(during.begin(), during.begin() + 54), kPlaceholder);
  first.EndInput();
  const std::string stopped = first.Line();
  ASSERT_EQ(stopped.rfind("stop ", 0), 0u) << stopped;
  const uint32_t blocks = static_cast<uint32_t>(std::stoul(stopped.substr(5)));
  const Bytes file = File("other.aiff");
  ASSERT_EQ(file.size(), 54 + blocks * kBlock);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), zaiff_model::RecordingHeader(blocks));
}

TEST_F(Recorder, FullHeaderStops) {
  // 54 + 11025 x 389,566 = 4,294,965,204 bytes, the last whole second below
  // 2^32; the container size, frames and sound size still fit in 32 bits.
  constexpr uint32_t kLastSecond = 389566;
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  zaiff::AIFFRecorderTestSetBlockCount(kLastSecond - 1);
  Capture(Seconds(0, 3));
  EXPECT_EQ(zaiff::AIFFRecorderTestBlockCount(), kLastSecond);
  EXPECT_EQ(scripted::CountCalls(Call::HandBack), 1u);  // a full file keeps the buffer
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Second(0))));

  EXPECT_EQ(AIFFRecorderStop(), kLastSecond);
  const Bytes file = File("take.aiff");
  ASSERT_EQ(file.size(), 54 + kBlock);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), zaiff_model::RecordingHeader(kLastSecond));
  EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 8), Hex("FFFFF7CC"));    // container
  EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 26), Hex("FFFFF79E"));  // frames
  EXPECT_EQ(Bytes(file.begin() + 42, file.begin() + 46), Hex("FFFFF7A6"));  // sound
}

TEST_F(Recorder, StopWhenIdleIsZero) {
  EXPECT_EQ(AIFFRecorderStop(), 0u);  // none yet
  EXPECT_TRUE(scripted::Calls().empty());

  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Seconds(0, 2));
  ASSERT_EQ(AIFFRecorderStop(), 2u);
  const Bytes finished = File("take.aiff");
  const size_t calls = scripted::Calls().size();

  EXPECT_EQ(AIFFRecorderStop(), 0u);  // a second stop
  EXPECT_EQ(scripted::Calls().size(), calls);
  EXPECT_EQ(File("take.aiff"), finished);
}

TEST_F(Recorder, FailedWriteEnds) {
  // The placeholder, two seconds, then the disk fills 5000 bytes into the third.
  allowance = 54 + 2 * kBlock + 5000;
  zaiff::StreamSetFaultHooks(nullptr, Allow);
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Seconds(0, 5));
  EXPECT_EQ(zaiff::AIFFRecorderTestBlockCount(), 2u);

  zaiff::StreamSetFaultHooks(nullptr, nullptr);  // the header goes over bytes already on disk
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  const Bytes file = File("take.aiff");
  ASSERT_GE(file.size(), 54 + 2 * kBlock);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54 + 2 * kBlock),
            Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
}

// Stop first takes what the device already captured: every whole second
// posted before it is in the file, though none had reached the handler yet.
TEST_F(Recorder, StopDrainsDevice) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  const Bytes sound = Seconds(0, 4);
  const Bytes captured(sound.begin(), sound.begin() + 3 * kBlock + kBlock / 2);
  ASSERT_TRUE(scripted::PostCapture(captured.data(), captured.size()));
  EXPECT_EQ(AIFFRecorderStop(), 3u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(3), Flipped(Seconds(0, 3))));
}

// Fails every write with ENOSPC once the placeholder and one second are in.
std::atomic<size_t> roomLeft{0};
size_t DiskFills(size_t asked, int* cause) {
  const size_t left = roomLeft.load();
  const size_t granted = asked < left ? asked : left;
  roomLeft.store(left - granted);
  if (granted < asked) *cause = ENOSPC;
  return granted;
}

// errno after a stop tells a host whether every captured second reached the
// file, and if not, why; the count is returned either way.
TEST_F(Recorder, StopErrnoIsCause) {
  const struct {
    const char* name;
    void (*arrange)();
    uint32_t seconds;
    int error;
  } cases[] = {
      {"every second written", [] {}, 3, 0},
      {"the disk fills",
       [] {
         roomLeft = 54 + kBlock;
         zaiff::StreamSetFaultHooks(nullptr, DiskFills);
       },
       1, ENOSPC},
      {"the device takes no buffer back",
       [] { scripted::FailNext(Call::HandBack, CaptureResult::kQueueFailed); }, 1, ENODEV},
      {"the header counts no more",
       [] { zaiff::AIFFRecorderTestSetBlockCount(zaiff::kMaxRecordedSeconds - 1); },
       zaiff::kMaxRecordedSeconds, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::Reset();
    ASSERT_EQ(Start("take.aiff"), AIFF_OK);
    c.arrange();
    Capture(Seconds(0, 3));
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    errno = EINTR;  // whatever a host had there before
    EXPECT_EQ(AIFFRecorderStop(), c.seconds);
    EXPECT_EQ(errno, c.error);
  }
}

// A FIFO or a device is refused at once, with EINVAL, and never written:
// an open that waited for a reader would hang the host.
TEST_F(Recorder, StartRefusesNonFile) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"FIFO with a reader", Path("fifo")},
               {"FIFO with none", Path("fifo")},
               {"character device", "/dev/null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "FIFO with none") close(reader);
    std::future<std::pair<int32_t, int>> started = std::async(std::launch::async, [&c] {
      errno = 0;
      const int32_t result = AIFFRecorderStart(U16(c.path).c_str());
      return std::make_pair(result, errno);
    });
    if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let a blocked open go, so the test ends and reports it.
      close(open(c.path.c_str(), O_RDONLY | O_NONBLOCK));
      ADD_FAILURE() << "the start blocked";
    }
    const std::pair<int32_t, int> result = started.get();
    EXPECT_EQ(result.first, AIFF_ERR_DEST);
    EXPECT_EQ(result.second, EINVAL);
    EXPECT_FALSE(scripted::DeviceOpen());
    AIFFRecorderStop();
  }
}

TEST_F(Recorder, StopWaitsForNotify) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  scripted::HoldNextHandBack();
  ASSERT_TRUE(scripted::PostCapture(Second(0).data(), kBlock));
  // The handler is past its stopping test, inside its hand-back.
  ASSERT_TRUE(scripted::WaitHandBackHeld(5000));

  std::future<uint32_t> stop = std::async(std::launch::async, [] { return AIFFRecorderStop(); });
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(scripted::CountCalls(Call::Close), 0u);  // the device stays open meanwhile

  scripted::ReleaseHandBack();
  EXPECT_EQ(stop.get(), 1u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(1), Flipped(Second(0))));
}

TEST_F(Recorder, UnloadFinishesFile) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Seconds(0, 2));
  int instance = 0;
  ASSERT_TRUE(zaiff::ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach));

  EXPECT_FALSE(scripted::DeviceOpen());
  EXPECT_FALSE(scripted::PostCapture(Second(2).data(), kBlock));  // no notification can come
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
  EXPECT_EQ(AIFFRecorderStop(), 0u);
  ASSERT_TRUE(zaiff::ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
}

TEST_F(Recorder, ConvertLeavesItAlone) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(22050, 300, Ramp(300))));
  ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);
  Capture(Second(1));
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
}

}  // namespace
