// The recorder against the scripted wave-input device: what reaches the
// file and the device for each notification, each failure and each
// out-of-order call of the two exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "frame/library_entry.h"
#include "io/file_stream.h"
#include "platform/wave_input_scripted.h"
#include "recorder/recorder.h"
#include "test_support.h"
#include "zorvaneaiff.h"

namespace {

using namespace zaiff_test;
namespace scripted = zaiff::scripted;
using scripted::Call;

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
    scripted::ReleaseRequeue();
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    AIFFRecorderStop();
    EXPECT_FALSE(scripted::DeviceOpen());
    ScratchDir::TearDown();
  }

  int32_t Start(const std::string& name) { return AIFFRecorderStart(U16(Path(name)).c_str()); }
  Bytes File(const std::string& name) { return ReadFileBytes(Path(name)); }
};

TEST_F(Recorder, FileHoldsPlaceholderAndEachSecondAsItArrives) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  EXPECT_EQ(File("take.aiff"), kPlaceholder);

  Capture(Seconds(0, 2));
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Seconds(0, 2))));
  EXPECT_EQ(zaiff::recorderState.blockCount.load(), 2u);
}

TEST_F(Recorder, StopKeepsWholeSecondsAndDropsThePartOne) {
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

  // Each full buffer went straight back to the device; the one handed back
  // at stop did not.
  std::vector<Call> seen;
  for (const scripted::CallRecord& record : scripted::Calls()) seen.push_back(record.call);
  EXPECT_EQ(seen, (std::vector<Call>{Call::Open, Call::Prepare, Call::AddBuffer, Call::Start,
                                     Call::AddBuffer, Call::AddBuffer, Call::AddBuffer, Call::Reset,
                                     Call::Unprepare, Call::Close}));
  for (const scripted::CallRecord& record : scripted::Calls()) {
    if (record.call == Call::AddBuffer && record.onNotificationThread) {
      EXPECT_EQ(record.device, zaiff::recorderState.device);
    }
  }
}

TEST_F(Recorder, StopBeforeTheFirstSecondLeavesAnEmptyRecording) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Ramp(kBlock - 1));
  EXPECT_EQ(AIFFRecorderStop(), 0u);
  EXPECT_EQ(File("take.aiff"), zaiff_model::HeaderBytes({46, 0, 8, zaiff_model::kRate11025, 8}));
}

TEST_F(Recorder, OnlyDataNotificationsCount) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  const UINT others[] = {WIM_OPEN, WIM_CLOSE, 0, WIM_DATA - 1, WIM_DATA + 1, 0x3B9};
  for (UINT message : others) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(scripted::PostMessage(message, 0));
    scripted::WaitDelivered();
    EXPECT_EQ(File("take.aiff"), kPlaceholder);
    EXPECT_EQ(zaiff::recorderState.blockCount.load(), 0u);
    EXPECT_EQ(scripted::CountCalls(Call::AddBuffer), 1u);
  }
  Capture(Second(0));
  EXPECT_EQ(AIFFRecorderStop(), 1u);
}

TEST_F(Recorder, DataAfterStoppingIsRaisedChangesNothing) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  zaiff::recorderState.stopping.store(1);
  zaiff::recorderState.copyBuffer[0] = 0x55;
  Capture(Second(1));
  EXPECT_EQ(zaiff::recorderState.copyBuffer[0], 0x55);   // not copied
  EXPECT_EQ(scripted::CountCalls(Call::AddBuffer), 2u);  // not re-queued
  EXPECT_EQ(zaiff::recorderState.blockCount.load(), 1u);
  EXPECT_EQ(File("take.aiff"), Concat(kPlaceholder, Flipped(Second(0))));
  EXPECT_EQ(AIFFRecorderStop(), 1u);
}

struct DeviceFailure {
  Call failing;
  int32_t result;
  bool deviceLeftOpen;
};

class RecorderDeviceFailure : public Recorder,
                              public ::testing::WithParamInterface<DeviceFailure> {};

TEST_P(RecorderDeviceFailure, StartReportsItAndStopReleasesWhatWasOpened) {
  const DeviceFailure& c = GetParam();
  zaiff::recorderState.bufferHeader.dwUser = 0x5A5A;
  scripted::FailNext(c.failing, MMSYSERR_ERROR);
  EXPECT_EQ(Start("take.aiff"), c.result);
  EXPECT_EQ(scripted::DeviceOpen(), c.deviceLeftOpen);
  EXPECT_EQ(File("take.aiff"), kPlaceholder);
  if (!c.deviceLeftOpen) {
    EXPECT_EQ(zaiff::recorderState.bufferHeader.dwUser, 0x5A5Au);
  }

  const size_t callsBeforeStop = scripted::Calls().size();
  EXPECT_EQ(AIFFRecorderStop(), 0u);
  EXPECT_EQ(File("take.aiff"), zaiff_model::RecordingHeader(0));
  EXPECT_FALSE(scripted::DeviceOpen());
  const size_t deviceCallsOfStop = scripted::Calls().size() - callsBeforeStop;
  EXPECT_EQ(deviceCallsOfStop, c.deviceLeftOpen ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Recorder, RecorderDeviceFailure,
                         ::testing::Values(DeviceFailure{Call::Open, AIFF_ERR_OPEN, false},
                                           DeviceFailure{Call::AddBuffer, AIFF_ERR_ADDBUFFER, true},
                                           DeviceFailure{Call::Start, AIFF_ERR_START, true}));

// Lets through the first allowance bytes written, then fails every write.
std::atomic<size_t> allowance{0};
size_t Allow(size_t asked) {
  size_t left = allowance.load();
  const size_t granted = asked < left ? asked : left;
  allowance.store(left - granted);
  return granted;
}

TEST_F(Recorder, StartThatCannotWriteItsFileOpensNoDevice) {
  struct Case {
    const char* name;
    std::string path;
    bool failWrites;
  } cases[] = {
      {"directory missing", Path("missing/take.aiff"), false},
      {"path is a directory", Dir(), false},
      {"placeholder write fails", Path("take.aiff"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::Reset();
    allowance = 10;
    if (c.failWrites) zaiff::StreamSetFaultHooks(nullptr, Allow);
    EXPECT_EQ(AIFFRecorderStart(U16(c.path).c_str()), AIFF_ERR_DEST);
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    EXPECT_TRUE(scripted::Calls().empty());
    EXPECT_EQ(AIFFRecorderStop(), 0u);
    EXPECT_TRUE(scripted::Calls().empty());
  }
  EXPECT_FALSE(Exists(Path("missing")));
}

TEST_F(Recorder, StartWhileRecordingIsRefusedAndTouchesNothing) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  const size_t calls = scripted::Calls().size();

  EXPECT_EQ(Start("other.aiff"), AIFF_ERR_BUSY);
  EXPECT_FALSE(Exists(Path("other.aiff")));
  EXPECT_EQ(scripted::Calls().size(), calls);

  Capture(Second(1));
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
}

TEST_F(Recorder, StartAfterAFailedStartReleasesItFirst) {
  scripted::FailNext(Call::Start, MMSYSERR_ERROR);
  ASSERT_EQ(Start("failed.aiff"), AIFF_ERR_START);
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  EXPECT_EQ(File("failed.aiff"), zaiff_model::RecordingHeader(0));

  std::vector<Call> seen;
  for (const scripted::CallRecord& record : scripted::Calls()) seen.push_back(record.call);
  EXPECT_EQ(seen, (std::vector<Call>{Call::Open, Call::Prepare, Call::AddBuffer, Call::Start,
                                     Call::Reset, Call::Unprepare, Call::Close, Call::Open,
                                     Call::Prepare, Call::AddBuffer, Call::Start}));
  Capture(Second(0));
  EXPECT_EQ(AIFFRecorderStop(), 1u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(1), Flipped(Second(0))));
}

TEST_F(Recorder, StopWithoutARecordingReturnsZeroAndTouchesNothing) {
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

TEST_F(Recorder, FailedWriteEndsAppendingAndTheHeaderCountsWholeSeconds) {
  // The placeholder, two seconds, then the disk fills 5000 bytes into the third.
  allowance = 54 + 2 * kBlock + 5000;
  zaiff::StreamSetFaultHooks(nullptr, Allow);
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Seconds(0, 5));
  EXPECT_EQ(zaiff::recorderState.blockCount.load(), 2u);

  zaiff::StreamSetFaultHooks(nullptr, nullptr);  // the header goes over bytes already on disk
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  const Bytes file = File("take.aiff");
  ASSERT_GE(file.size(), 54 + 2 * kBlock);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 54 + 2 * kBlock),
            Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
}

TEST_F(Recorder, StopWaitsForANotificationAlreadyUnderWay) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  scripted::HoldNextRequeue();
  ASSERT_TRUE(scripted::PostCapture(Second(0).data(), kBlock));
  // The handler is past its stopping test, inside its re-queue.
  ASSERT_TRUE(scripted::WaitRequeueHeld(5000));

  std::future<uint32_t> stop = std::async(std::launch::async, [] { return AIFFRecorderStop(); });
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(scripted::CountCalls(Call::Reset), 0u);  // the device is left alone meanwhile

  scripted::ReleaseRequeue();
  EXPECT_EQ(stop.get(), 1u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(1), Flipped(Second(0))));
}

TEST_F(Recorder, UnloadWhileRecordingFinishesTheFile) {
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

TEST_F(Recorder, ConversionBesideARecordingLeavesItAlone) {
  ASSERT_EQ(Start("take.aiff"), AIFF_OK);
  Capture(Second(0));
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(22050, 300, Ramp(300))));
  ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);
  Capture(Second(1));
  EXPECT_EQ(AIFFRecorderStop(), 2u);
  EXPECT_EQ(File("take.aiff"), Concat(zaiff_model::RecordingHeader(2), Flipped(Seconds(0, 2))));
}

}  // namespace
