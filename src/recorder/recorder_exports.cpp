// The two exports that bracket a recording. Only one recording exists at a
// time; a start while one runs is refused, and a start after a failed one
// first releases what that left open, as a stop would.
#include "aiff/aiff_format.h"
#include "io/file_stream.h"
#include "recorder/recorder.h"
#include "zorvaneaiff.h"

namespace zaiff {
namespace {

// Stops capture and turns the placeholder into the final header. Touches
// only what is open: nothing at all when no file is.
uint32_t FinishRecording() {
  AIFFRecorderState& s = recorderState;
  if (!s.streamOpen) return 0;
  s.stopping.store(1);
  AIFFRecorderAwaitNotification();
  if (s.deviceOpen) {
    AIFFRecorderCloseDevice();
    s.deviceOpen = false;
  }
  const uint32_t blocks = s.blockCount.load();
  const uint32_t sampleBytes = blocks * static_cast<uint32_t>(s.blockLength);
  // After a failed write the stream refuses everything; the header still
  // fits over the placeholder, which is already in the file. Part of a
  // second may have reached the disk before it filled: cut it off, so the
  // file ends where the header says it does.
  if (StreamFailed(s.outputStream)) {
    StreamClearError(s.outputStream);
    StreamTruncate(s.outputStream, static_cast<int64_t>(kAIFFHeaderBytes) + sampleBytes);
  }
  StreamSeek(s.outputStream, 0);
  unsigned char header[kAIFFHeaderBytes];
  AIFFWriteHeader(header, sampleBytes, sampleBytes, 8, static_cast<uint32_t>(s.blockLength));
  StreamWrite(header, 1, sizeof header, s.outputStream);
  StreamClose(s.outputStream);
  s.streamOpen = false;
  s.running = false;
  return blocks;
}

}  // namespace

void AIFFRecorderAtUnload() {
  FinishRecording();
}

}  // namespace zaiff

using namespace zaiff;

int32_t AIFFRecorderStart(const AIFFWChar* destinationPath) {
  AIFFRecorderState& s = recorderState;
  if (s.running) return AIFF_ERR_BUSY;
  FinishRecording();  // what a failed start left open

  s.blockLength = kRecordingRate;
  s.sampleRate = kRecordingRate;
  s.blockCount.store(0);
  s.stopping.store(0);
  s.appendingEnded = false;
  FileStream* stream = StreamOpenWrite(destinationPath);
  if (!stream) return AIFF_ERR_DEST;
  StreamWrite(kAIFFPlaceholderHeader.data(), 1, kAIFFPlaceholderHeader.size(), stream);
  if (StreamFlush(stream) != 0) {
    StreamClose(stream);
    return AIFF_ERR_DEST;
  }
  s.outputStream = stream;
  s.streamOpen = true;

  const int32_t result = AIFFRecorderOpenDevice();
  s.running = result == AIFF_OK;
  return result;
}

uint32_t AIFFRecorderStop(void) {
  return FinishRecording();
}
