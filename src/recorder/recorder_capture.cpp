// Capture: the device is fed one buffer of blockLength bytes; each time it
// comes back full, the handler re-queues it at once and appends a converted
// copy to the file. The notification lock is what lets stop wait for a
// handler already past its stopping test; it is never held while stop
// talks to the device, so the hand-back of the last buffer cannot deadlock.
#include <cstring>
#include <mutex>

#include "aiff/aiff_format.h"
#include "io/file_stream.h"
#include "recorder/recorder.h"
#include "zorvaneaiff.h"

namespace zaiff {

AIFFRecorderState recorderState;

namespace {

std::mutex notificationLock;

// Writes one converted block and pushes it to the file, so that a crash
// loses at most the second under way. False when any of it failed.
bool AppendBlock(AIFFRecorderState& s) {
  const size_t length = static_cast<size_t>(s.blockLength);
  if (StreamWrite(s.copyBuffer, 1, length, s.outputStream) != length) return false;
  return StreamFlush(s.outputStream) == 0;
}

}  // namespace

int32_t AIFFRecorderOpenDevice() {
  AIFFRecorderState& s = recorderState;
  WAVEFORMATEX format;
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = static_cast<DWORD>(s.sampleRate);
  format.nAvgBytesPerSec = static_cast<DWORD>(s.sampleRate);
  format.nBlockAlign = 1;
  format.wBitsPerSample = 8;
  format.cbSize = 0;
  if (waveInOpen(&s.device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&AIFFRecorderOnData),
                 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
    return AIFF_ERR_OPEN;
  s.deviceOpen = true;

  s.bufferHeader.lpData = reinterpret_cast<LPSTR>(s.captureBuffer);
  s.bufferHeader.dwBufferLength = static_cast<DWORD>(s.blockLength);
  s.bufferHeader.dwBytesRecorded = 0;
  s.bufferHeader.dwUser = 0;
  s.bufferHeader.dwFlags = 0;
  s.bufferHeader.dwLoops = 0;
  waveInPrepareHeader(s.device, &s.bufferHeader, sizeof(WAVEHDR));
  if (waveInAddBuffer(s.device, &s.bufferHeader, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
    return AIFF_ERR_ADDBUFFER;
  if (waveInStart(s.device) != MMSYSERR_NOERROR) return AIFF_ERR_START;
  return AIFF_OK;
}

void CALLBACK AIFFRecorderOnData(HWAVEIN device, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (message != WIM_DATA) return;
  AIFFRecorderState& s = recorderState;
  std::lock_guard<std::mutex> hold(notificationLock);
  if (s.stopping.load() != 0 || s.appendingEnded) return;
  const size_t length = static_cast<size_t>(s.blockLength);
  std::memcpy(s.copyBuffer, s.captureBuffer, length);
  s.bufferHeader.dwBytesRecorded = 0;
  waveInAddBuffer(device, &s.bufferHeader, sizeof(WAVEHDR));
  FlipSignBits(s.copyBuffer, length);
  if (!AppendBlock(s)) {
    s.appendingEnded = true;
    return;
  }
  s.blockCount.fetch_add(1);
}

void AIFFRecorderAwaitNotification() {
  std::lock_guard<std::mutex> wait(notificationLock);
}

void AIFFRecorderCloseDevice() {
  AIFFRecorderState& s = recorderState;
  waveInReset(s.device);
  waveInUnprepareHeader(s.device, &s.bufferHeader, sizeof(WAVEHDR));
  waveInClose(s.device);
}

}  // namespace zaiff
