// SPDX-License-Identifier: MIT
// The recorder: the one recording there can be, fed one second at a time by
// the capture device, and the two exports that bracket it.
//
// Start opens the file without truncating it and holds it against every
// other recorder, starts the device, and only then writes the placeholder
// header over what the file held, so a start that fails leaves the file as
// it was (or no file, where there was none); so does a start its caller
// calls off meanwhile (AIFFRecorderStartWith). The device lends captureBuffer
// back to AIFFRecorderOnData each time it is full, one second of sound; the
// handler copies it, hands it straight back to the device and appends a
// converted copy to the file, counting the seconds in blockCount. Stop
// first lets the device hand over every whole second it still holds (the
// handler appends them as usual), then ends capture and writes the real
// header over the placeholder. It leaves errno (the last error on Windows)
// at 0 when every second captured is in the file, and at the cause when
// appending ended early.
//
// Threads: the exports run on the host's threads; AIFFRecorderOnData on the
// device's. They share stopping and blockCount (atomic); the handler touches
// the file, the buffers, lossError and deviceLost only under
// fileAndBuffersLock. Start holds that lock from the device's start until the
// placeholder is written, so no second lands before it; stop takes it right
// after raising stopping, so it waits for a handler already past its
// stopping test. The lock is never held while the device is stopped or
// closed, so the device's last hand-over cannot deadlock against it.
//
// Only one recording exists at a time, whatever threads call the exports:
// a start or a stop first claims the recorder (recorderPhase), and only the
// one that did touches recorderState and the device. So of starts at once
// one wins and the others are refused before they open any file; of stops
// at once one finishes the recording and the others find none; a stop while
// a start is under way finds none either, and the start goes on.
// A process forked while it runs does not own it: the child forgets it (see
// AIFFRecorderForgetInChild), so only the parent ever finishes the file.
#include "recorder/recorder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "aiff/aiff_format.h"
#include "capture/capture.h"
#include "io/file_lock.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "zorvaneaiff.h"

namespace zaiff {
namespace {

struct AIFFRecorderState {
  FileStream* outputStream;  // from a successful start to stop; nullptr otherwise
  CaptureDevice* device;     // from a successful open to stop; nullptr otherwise
  unsigned char captureBuffer[kRecordedSecondBytes];  // lent to the device
  unsigned char copyBuffer[kRecordedSecondBytes];     // converted and written by the handler
  std::atomic<uint32_t> blockCount;                   // whole seconds appended since start
  std::atomic<bool> stopping;                         // from the first step of stop
  // Why appending ended early (the system's code), 0 while it goes on. Once
  // set the handler appends nothing more, so the final header counts only
  // seconds wholly in the file.
  int lossError;
  bool deviceLost;  // the device would not take the buffer back: no more seconds come
};

AIFFRecorderState recorderState;

// Who holds the recorder. Moved on only by compare-and-swap, by the start or
// stop that claims it; that one alone reads or writes recorderState until it
// moves it on again, so claims and releases order every access to it.
enum class Phase { kIdle, kStarting, kRecording, kStopping };
std::atomic<Phase> recorderPhase{Phase::kIdle};

bool Claim(Phase from, Phase to) {
  return recorderPhase.compare_exchange_strong(from, to);
}

// Guards what the handler touches besides the atomics: the file, both
// buffers, lossError and deviceLost.
std::mutex fileAndBuffersLock;

// The loudest sample the device has read since AIFFRecorderTakePeak last
// looked, kNoPeak for none: written by the device's thread, taken by the
// host's, so it is kept apart from recorderState and its claims.
constexpr int kNoPeak = -1;
std::atomic<int> peakSinceTaken{kNoPeak};

// Unsigned samples, as the device gives them: the magnitude each has as the
// signed sample the file will hold.
void AIFFRecorderOnFrames(const unsigned char* frames, size_t count) {
  int loudest = kNoPeak;
  for (size_t i = 0; i < count; ++i) {
    const int value = static_cast<int>(frames[i]) - 0x80;
    loudest = std::max(loudest, value < 0 ? -value : value);
  }
  int seen = peakSinceTaken.load();
  while (loudest > seen && !peakSinceTaken.compare_exchange_weak(seen, loudest)) {
  }
}

// What the file held where the placeholder goes, so that a start whose
// placeholder cannot be written can put it back.
struct OldStart {
  unsigned char bytes[kAIFFHeaderBytes];
  size_t size;  // the bytes kept; below kAIFFHeaderBytes, the whole file
  bool known;   // the file could be read
};

using Started = AIFFRecorderStarted;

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

// Writes one converted second and pushes it to the file, so that a crash
// loses at most the second under way. Returns 0 or the cause.
int AppendSecond(AIFFRecorderState& s) {
  if (StreamWrite(s.copyBuffer, 1, kRecordedSecondBytes, s.outputStream) != kRecordedSecondBytes)
    return StreamError(s.outputStream);
  return StreamFlush(s.outputStream);
}

void AIFFRecorderOnData(CaptureDevice* device, unsigned char* second) {
  AIFFRecorderState& s = recorderState;
  std::lock_guard<std::mutex> guard(fileAndBuffersLock);
  if (s.stopping.load() || s.lossError != 0) return;
  // A full file keeps the buffer: no more seconds come.
  if (s.blockCount.load() >= kMaxRecordedSeconds) {
    s.lossError = OsErrorFor(OsCause::kTooLarge);
    return;
  }
  std::memcpy(s.copyBuffer, second, kRecordedSecondBytes);
  if (!CaptureHandBack(device)) s.deviceLost = true;
  FlipSignBits(s.copyBuffer, kRecordedSecondBytes);
  if (const int cause = AppendSecond(s)) {
    s.lossError = cause;
    return;
  }
  s.blockCount.fetch_add(1);
}

// Opens the named input (nullptr: the default) for 8-bit mono at the
// recording rate, lends it captureBuffer and starts it. A device that opened
// stays open, even when it would not start. The cause is the device's.
Started AIFFRecorderOpenDevice(const char* deviceName) {
  AIFFRecorderState& s = recorderState;
  const CaptureSettings settings{deviceName,           kRecordingRate,      s.captureBuffer,
                                 kRecordedSecondBytes, &AIFFRecorderOnData, &AIFFRecorderOnFrames};
  CaptureOutcome outcome = CaptureOpen(settings, &s.device);
  if (outcome.result == CaptureResult::kOk) outcome = CaptureStart(s.device);
  return Started{ResultCode(outcome.result), outcome.cause};
}

bool CalledOff(const AIFFRecorderRequest& request) {
  return request.cancel && *request.cancel != 0;
}

// Waits until no handler is between its stopping test and its end. Called
// after raising stopping: later handlers then do nothing.
void AIFFRecorderAwaitNotification() {
  std::lock_guard<std::mutex> wait(fileAndBuffersLock);
}

// Stops capture, if it still runs, and closes the device. Called with
// stopping raised: the handler takes nothing more.
void AIFFRecorderCloseDevice() {
  AIFFRecorderState& s = recorderState;
  CaptureStop(s.device);
  CaptureClose(s.device);
  s.device = nullptr;
}

// Read through a stream of its own: the locked one only writes.
OldStart ReadOldStart(const AIFFWChar* path) {
  OldStart old{};
  FileStream* reader = nullptr;
  if (StreamOpenRead(path, &reader) != 0) return old;
  old.size = StreamRead(old.bytes, 1, kAIFFHeaderBytes, reader);
  old.known = old.size == kAIFFHeaderBytes || StreamAtEnd(reader);
  StreamClose(reader);
  return old;
}

void PutBack(FileStream* stream, const OldStart& old) {
  StreamClearError(stream);
  StreamSeek(stream, 0);
  StreamWrite(old.bytes, 1, old.size, stream);
  if (old.size < kAIFFHeaderBytes) StreamTruncate(stream, static_cast<int64_t>(old.size));
  StreamFlush(stream);
}

// Why the recording holds fewer seconds than were captured: a failed write
// or a full file first, then a device that stopped delivering; 0 for none.
int LossCause(int deviceFault) {
  const AIFFRecorderState& s = recorderState;
  if (s.lossError != 0) return s.lossError;
  if (deviceFault != 0) return deviceFault;
  return s.deviceLost ? CaptureLostError() : 0;
}

// What a stop came to: whether a recording ran, the seconds in its file, and
// why it holds fewer than were captured (the system's code), or 0.
struct Finished {
  bool ran;
  uint32_t seconds;
  int cause;
};

// Stops capture and turns the placeholder into the final header. Called by
// the stop that claimed the recording.
Finished FinishClaimed() {
  AIFFRecorderState& s = recorderState;
  // The whole seconds the device holds reach the handler and the file
  // before anything is closed; only the part of a second under way is lost.
  const int deviceFault = CaptureStop(s.device);
  s.stopping.store(true);
  AIFFRecorderAwaitNotification();
  CaptureClose(s.device);
  s.device = nullptr;
  const uint32_t seconds = s.blockCount.load();  // at most kMaxRecordedSeconds
  // After a failed write the stream refuses everything; the header still
  // fits over the placeholder, which is already in the file. Part of a
  // second may have reached the disk before it filled: cut it off, so the
  // file ends where the header says it does.
  if (StreamFailed(s.outputStream)) {
    StreamClearError(s.outputStream);
    StreamTruncate(s.outputStream, static_cast<int64_t>(AIFFRecordedSecondOffset(seconds)));
  }
  StreamSeek(s.outputStream, 0);
  unsigned char header[kAIFFHeaderBytes];
  AIFFWriteRecordingHeader(header, seconds);
  StreamWrite(header, 1, sizeof header, s.outputStream);
  const int loss = LossCause(deviceFault);
  // The close ends the lock on the file too.
  const int closed = StreamClose(s.outputStream);
  s.outputStream = nullptr;
  return Finished{true, seconds, loss != 0 ? loss : closed};
}

// Touches nothing at all unless it is the one stop of a running recording.
Finished FinishRecording() {
  if (!Claim(Phase::kRecording, Phase::kStopping)) return Finished{false, 0, 0};
  const Finished finished = FinishClaimed();
  recorderPhase.store(Phase::kIdle);
  return finished;
}

// The placeholder over the file's first bytes, then the rest of the file
// cut off: until both have worked, at most those first bytes (and a file
// shorter than a header, its length) differ from what PutBack restores. A
// start called off before the cut (before the write, or during it) goes no
// further, so it can still be undone.
Started WritePlaceholder(FileStream* stream, const AIFFRecorderRequest& request) {
  if (CalledOff(request)) return Started{kAIFFRecorderCalledOff, 0};
  StreamWrite(kAIFFPlaceholderHeader.data(), 1, kAIFFPlaceholderHeader.size(), stream);
  if (const int cause = StreamFlush(stream)) return Started{AIFF_ERR_DEST, cause};
  if (CalledOff(request)) return Started{kAIFFRecorderCalledOff, 0};
  if (const int cause = StreamTruncate(stream, static_cast<int64_t>(kAIFFHeaderBytes)))
    return Started{AIFF_ERR_DEST, cause};
  return Started{AIFF_OK, 0};
}

// Starts capture into the locked stream and writes the placeholder. On
// failure the device is closed again, and the file is as it was: put back,
// or removed when this start made it.
Started StartInto(FileStream* stream, const AIFFWChar* path, const LockOutcome& how,
                  const AIFFRecorderRequest& request) {
  AIFFRecorderState& s = recorderState;
  const OldStart old = how.created ? OldStart{} : ReadOldStart(path);
  std::unique_lock<std::mutex> guard(fileAndBuffersLock);
  Started started = AIFFRecorderOpenDevice(request.deviceName);
  // From here on the placeholder may be in the file, whole or in part.
  const bool deviceStarted = started.result == AIFF_OK;
  if (deviceStarted) started = WritePlaceholder(stream, request);
  if (started.result == AIFF_OK) {
    s.outputStream = stream;
    return started;
  }
  s.stopping.store(true);  // handlers that wait for the lock do nothing
  guard.unlock();
  if (s.device) AIFFRecorderCloseDevice();
  if (how.created) {
    StreamCloseRemoving(stream, path);
    return started;
  }
  if (deviceStarted && old.known) PutBack(stream, old);
  StreamClose(stream);
  return started;
}

// Called by the start that claimed the recorder.
Started StartClaimed(const AIFFWChar* destinationPath, const AIFFRecorderRequest& request) {
  AIFFRecorderState& s = recorderState;
  if (CalledOff(request)) return Started{kAIFFRecorderCalledOff, 0};
  s.blockCount.store(0);
  s.stopping.store(false);
  s.lossError = 0;
  s.deviceLost = false;
  peakSinceTaken.store(kNoPeak);
  LockOutcome how;
  FileStream* stream = nullptr;
  if (const int cause = StreamOpenLocked(destinationPath, &how, &stream))
    return Started{how.busy ? AIFF_ERR_BUSY : AIFF_ERR_DEST, cause};
  return StartInto(stream, destinationPath, how, request);
}

}  // namespace

// A start that finds the recorder taken, by a recording or by another start
// or stop under way, touches nothing.
AIFFRecorderStarted AIFFRecorderStartWith(const AIFFWChar* destinationPath,
                                          const AIFFRecorderRequest& request) {
  if (!Claim(Phase::kIdle, Phase::kStarting))
    return Started{AIFF_ERR_BUSY, OsErrorFor(OsCause::kBusy)};
  const Started started = StartClaimed(destinationPath, request);
  recorderPhase.store(started.result == AIFF_OK ? Phase::kRecording : Phase::kIdle);
  return started;
}

int AIFFRecorderTakePeak() {
  return peakSinceTaken.exchange(kNoPeak);
}

void AIFFRecorderAtUnload() {
  FinishRecording();
}

void AIFFRecorderForgetInChild() {
  AIFFRecorderState& s = recorderState;
  // Only the forking thread lives on here: whoever held the lock in the
  // parent is not in this process to release it.
  new (&fileAndBuffersLock) std::mutex;
  // A start or stop under way on another thread of the parent never ends here.
  recorderPhase.store(Phase::kIdle);
  if (!s.outputStream) return;
  // Only the descriptor: what the stream buffered, and the device's
  // threads, are the parent's (its memory stays with the child).
  StreamCloseFileOnly(s.outputStream);
  s.outputStream = nullptr;
  s.device = nullptr;
  s.stopping.store(true);
}

#if defined(ZAIFF_TEST_SEAMS)
uint32_t AIFFRecorderTestBlockCount() {
  return recorderState.blockCount.load();
}

void AIFFRecorderTestSetBlockCount(uint32_t seconds) {
  recorderState.blockCount.store(seconds);
}

void AIFFRecorderTestRaiseStopping() {
  recorderState.stopping.store(true);
}
#endif

}  // namespace zaiff

using namespace zaiff;

int32_t AIFFRecorderStart(const AIFFWChar* destinationPath) {
  const AIFFRecorderStarted started =
      AIFFRecorderStartWith(destinationPath, AIFFRecorderRequest{nullptr, nullptr});
  if (started.cause != 0) OsSetLastError(started.cause);
  return started.result;
}

uint32_t AIFFRecorderStop(void) {
  const Finished finished = FinishRecording();
  if (finished.ran) OsSetLastError(finished.cause);
  return finished.seconds;
}
