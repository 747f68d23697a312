// The recorder's one state record and the capture operations that the two
// exports (AIFFRecorderStart, AIFFRecorderStop) drive.
//
// Threads: the exports and the open and close operations run on the host's
// thread; AIFFRecorderOnData runs on the wave-input device's notification
// thread. They share stopping and blockCount (atomic), and blockLength,
// outputStream, bufferHeader and appendingEnded, which the notification
// side touches only under the notification lock that stop takes right after
// raising stopping (AIFFRecorderAwaitNotification).
#ifndef ZAIFF_RECORDER_RECORDER_H
#define ZAIFF_RECORDER_RECORDER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/wave_input.h"

namespace zaiff {

struct FileStream;

constexpr size_t kCaptureBufferCapacity = 44100;  // blockLength must not exceed it

struct AIFFRecorderState {
  FileStream* outputStream;                             // the AIFF file being written
  HWAVEIN device;                                       // set by waveInOpen
  WAVEHDR bufferHeader;                                 // describes captureBuffer to the device
  unsigned char captureBuffer[kCaptureBufferCapacity];  // the one buffer the device fills
  unsigned char copyBuffer[kCaptureBufferCapacity];     // converted and written by the handler
  int32_t sampleRate;                                   // asked of the device: 11025
  int32_t blockLength;                                  // bytes per buffer and per block: 11025
  std::atomic<uint32_t> blockCount;                     // blocks appended since start
  std::atomic<int32_t> stopping;                        // 1 from the first step of stop

  // What is open, so that no call works on a device or stream that is not.
  // Host thread only.
  bool streamOpen;  // outputStream is open: from start's open to stop's close
  bool deviceOpen;  // device is open: from a successful waveInOpen to waveInClose
  bool running;     // the last start returned AIFF_OK and no stop has followed
  // A write to the file failed: the handler appends nothing more, so the
  // final header counts only blocks wholly in the file.
  bool appendingEnded;
};

// The one recording there can be; all zero at load.
extern AIFFRecorderState recorderState;

// Opens the default input for 8-bit mono at sampleRate, queues captureBuffer
// and starts input. Returns AIFF_OK, AIFF_ERR_OPEN, AIFF_ERR_ADDBUFFER or
// AIFF_ERR_START; undoes nothing on failure.
int32_t AIFFRecorderOpenDevice();

// The device's notification callback: each full buffer is copied, handed
// back to the sending device, converted and appended as one block.
void CALLBACK AIFFRecorderOnData(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                 DWORD_PTR param2);

// Waits until no notification is between its stopping test and its end.
// Call it after raising stopping: later notifications then do nothing.
void AIFFRecorderAwaitNotification();

// Stops input (handing back the queued buffer), releases the descriptor and
// closes the device.
void AIFFRecorderCloseDevice();

// Ends a recording still running when the library is unloaded or the
// process exits, keeping the recorded seconds as a stop would.
void AIFFRecorderAtUnload();

}  // namespace zaiff

#endif  // ZAIFF_RECORDER_RECORDER_H
