// The recorder: the one recording there can be, fed one second at a time by
// the capture device, and the two exports that bracket it.
//
// Start opens the file, writes a placeholder header and starts the device,
// which lends captureBuffer back to AIFFRecorderOnData each time it is full.
// The handler copies it, hands it straight back to the device, and appends
// a converted copy to the file. Stop ends capture and writes the real header
// over the placeholder.
//
// Threads: the exports run on the host's thread; AIFFRecorderOnData on the
// device's. They share stopping and blockCount (atomic); the handler touches
// the file, the buffers and appendingEnded only under notificationLock,
// which stop takes right after raising stopping, so it waits for a handler
// already past its stopping test. The lock is never held while stop talks
// to the device, so the device's last hand-over cannot deadlock against it.
//
// Only one recording exists at a time: a start while one runs is refused,
// and a start after a failed one first releases what that left open, as a
// stop would.
#include "recorder/recorder.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "aiff/aiff_header.h"
#include "capture/capture.h"
#include "platform/file_stream.h"
#include "zorvaneaiff.h"

namespace zaiff {
namespace {

constexpr uint32_t kRecordingRate = 11025;
constexpr size_t kBlockBytes = kRecordingRate;  // one second of 8-bit mono

struct AIFFRecorderState {
  FileStream* outputStream;  // from start's open to stop's close; nullptr otherwise
  CaptureDevice* device;     // from a successful open to stop's close; nullptr otherwise
  unsigned char captureBuffer[kBlockBytes];  // lent to the device
  unsigned char copyBuffer[kBlockBytes];     // converted and written by the handler
  std::atomic<uint32_t> blockCount;          // blocks appended since start
  std::atomic<bool> stopping;                // from the first step of stop
  bool running;  // the last start returned AIFF_OK and no stop has followed
  // A write to the file failed: the handler appends nothing more, so the
  // final header counts only blocks wholly in the file.
  bool appendingEnded;
};

AIFFRecorderState recorderState;
std::mutex notificationLock;

// The one place where the device's results become the exports' codes.
int32_t ResultCode(CaptureResult result) {
  switch (result) {
    case CaptureResult::kOk:
      return AIFF_OK;
    case CaptureResult::kOpenFailed:
      return AIFF_ERR_OPEN;
    case CaptureResult::kQueueFailed:
      return AIFF_ERR_ADDBUFFER;
    case CaptureResult::kStartFailed:
      return AIFF_ERR_START;
  }
  return AIFF_ERR_OPEN;
}

// Writes one converted block and pushes it to the file, so that a crash
// loses at most the second under way. False when any of it failed.
bool AppendBlock(AIFFRecorderState& s) {
  if (StreamWrite(s.copyBuffer, 1, kBlockBytes, s.outputStream) != kBlockBytes) return false;
  return StreamFlush(s.outputStream) == 0;
}

void AIFFRecorderOnData(CaptureDevice* device, unsigned char* block) {
  AIFFRecorderState& s = recorderState;
  std::lock_guard<std::mutex> hold(notificationLock);
  if (s.stopping.load() || s.appendingEnded) return;
  std::memcpy(s.copyBuffer, block, kBlockBytes);
  CaptureHandBack(device);
  AIFFConvertSamples(s.copyBuffer, kBlockBytes);
  if (!AppendBlock(s)) {
    s.appendingEnded = true;
    return;
  }
  s.blockCount.fetch_add(1);
}

// Opens the default input for 8-bit mono at the recording rate, lends it
// captureBuffer and starts it. Undoes nothing on failure: a device that
// opened stays open until stop.
int32_t AIFFRecorderOpenDevice() {
  AIFFRecorderState& s = recorderState;
  const CaptureSettings settings{nullptr, kRecordingRate, s.captureBuffer, kBlockBytes,
                                 &AIFFRecorderOnData};
  CaptureResult result = CaptureOpen(settings, &s.device);
  if (result == CaptureResult::kOk) result = CaptureStart(s.device);
  return ResultCode(result);
}

// Waits until no handler is between its stopping test and its end. Called
// after raising stopping: later handlers then do nothing.
void AIFFRecorderAwaitNotification() {
  std::lock_guard<std::mutex> wait(notificationLock);
}

// Stops capture (dropping the part of a second under way) and closes the
// device.
void AIFFRecorderCloseDevice() {
  AIFFRecorderState& s = recorderState;
  CaptureStop(s.device);
  CaptureClose(s.device);
  s.device = nullptr;
}

// Stops capture and turns the placeholder into the final header. Touches
// only what is open: nothing at all when no file is.
uint32_t FinishRecording() {
  AIFFRecorderState& s = recorderState;
  if (!s.outputStream) return 0;
  s.stopping.store(true);
  AIFFRecorderAwaitNotification();
  if (s.device) AIFFRecorderCloseDevice();
  const uint32_t blocks = s.blockCount.load();
  const uint32_t sampleBytes = blocks * static_cast<uint32_t>(kBlockBytes);
  // After a failed write the stream refuses everything; the header still
  // fits over the placeholder, which is already in the file. Part of a
  // second may have reached the disk before it filled: cut it off, so the
  // file ends where the header says it does.
  if (StreamFailed(s.outputStream)) {
    StreamClearError(s.outputStream);
    StreamTruncate(s.outputStream, static_cast<int64_t>(kAIFFHeaderBytes) + sampleBytes);
  }
  StreamSeek(s.outputStream, 0);
  AIFFWriteHeader(s.outputStream, sampleBytes, sampleBytes, 8, kRecordingRate);
  StreamClose(s.outputStream);
  s.outputStream = nullptr;
  s.running = false;
  return blocks;
}

}  // namespace

void AIFFRecorderAtUnload() {
  FinishRecording();
}

#if defined(ZAIFF_TEST_SEAMS)
uint32_t AIFFRecorderTestBlockCount() {
  return recorderState.blockCount.load();
}

void AIFFRecorderTestRaiseStopping() {
  recorderState.stopping.store(true);
}
#endif

}  // namespace zaiff

using namespace zaiff;

int32_t AIFFRecorderStart(const AIFFWChar* destinationPath) {
  AIFFRecorderState& s = recorderState;
  if (s.running) return AIFF_ERR_BUSY;
  FinishRecording();  // what a failed start left open

  s.blockCount.store(0);
  s.stopping.store(false);
  s.appendingEnded = false;
  FileStream* stream = StreamOpen(destinationPath, "wb");
  if (!stream) return AIFF_ERR_DEST;
  AIFFWriteHeader(stream, 200, 100, 16, kRecordingRate);
  if (StreamFlush(stream) != 0) {
    StreamClose(stream);
    return AIFF_ERR_DEST;
  }
  s.outputStream = stream;

  const int32_t result = AIFFRecorderOpenDevice();
  s.running = result == AIFF_OK;
  return result;
}

uint32_t AIFFRecorderStop(void) {
  return FinishRecording();
}
