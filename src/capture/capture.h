// SPDX-License-Identifier: MIT
// Sound from an input device, one block at a time: the only way the
// recorder reaches the system's audio.
//
// Each system has one implementation, chosen by the build: capture_alsa.cpp
// on Linux, capture_winmm.cpp on Windows. The unit tests link a scripted
// device in their place (tests/support/scripted_capture.cpp).
//
// The caller lends the device one buffer of blockBytes. Once the device has
// filled it, it calls the block handler on a thread of its own and puts
// nothing more into that buffer until it is given back with CaptureHandBack
// (normally by the handler, at once). What the device hears meanwhile is
// kept or lost as the implementation can: ALSA holds a few seconds of it,
// winmm loses it.
//
// Samples are 8-bit mono, unsigned (midpoint 0x80).
#ifndef ZAIFF_CAPTURE_CAPTURE_H
#define ZAIFF_CAPTURE_CAPTURE_H

#include <cstddef>
#include <cstdint>

namespace zaiff {

// One open input device; each implementation defines it.
struct CaptureDevice;

enum class CaptureResult {
  kOk,
  kOpenFailed,   // no such device, it is taken, or it cannot capture the format
  kQueueFailed,  // the device would not take the buffer
  kStartFailed,  // the device took the buffer but would not start capturing
};

// What an open or a start came to: the result, and for a failure the
// system's cause as the rest of the library gives causes (an errno value;
// on Windows a system error code), taken from the call that failed: ALSA's
// error, or the waveform call's MMRESULT mapped to the nearest code. 0 when
// the system gave none.
struct CaptureOutcome {
  CaptureResult result;
  int cause;
};

// Called on the device's thread with the full buffer. It may call
// CaptureHandBack, and nothing else of this interface.
using CaptureBlockHandler = void (*)(CaptureDevice* device, unsigned char* block);

// Called with frames as soon as the device has read them, before they reach
// a block, for a level meter that would otherwise see sound a whole block
// late: on a thread of the device's, perhaps with a lock of the device's held,
// so it must be quick and call nothing of this interface. The frames last only
// for the call. Every frame comes once, in order, whether or not it reaches
// a block: winmm hands over whole blocks only, so there it comes with each.
using CaptureFramesHandler = void (*)(const unsigned char* frames, size_t count);

struct CaptureSettings {
  const char* deviceName;  // nullptr: the system's default input
  uint32_t rate;           // samples per second
  unsigned char* buffer;   // the caller's, lent to the device from start to close
  size_t blockBytes;       // the buffer's length, and so the size of every block
  CaptureBlockHandler onBlock;
  CaptureFramesHandler onFrames;  // nullptr: none
};

// Opens the input. On success *device is set; on failure nothing is left
// open and *device is untouched.
//
// Names are the system's: an ALSA PCM name; on Windows the device's number
// as winmm counts them ("0", "1", ...). With no name, ALSA takes the PCM
// named by the AUDIODEV environment variable, else "default"; Windows takes
// its preferred input.
CaptureOutcome CaptureOpen(const CaptureSettings& settings, CaptureDevice** device);

// Lends the buffer to the device and starts capturing. kQueueFailed and
// kStartFailed leave the device open: CaptureClose it all the same.
CaptureOutcome CaptureStart(CaptureDevice* device);

// Gives the buffer back to the device for the next block. False when the
// device does not take it; then no further block comes.
bool CaptureHandBack(CaptureDevice* device);

// Ends capturing. First every whole block the device holds (filled before
// this call) goes to the handler, which may give the buffer back for the
// next; a block only partly filled is dropped. Once this returns, no call of
// the handler begins (one already under way may still be finishing). Not to
// be called from the handler.
// Returns 0 when the device captured until this call, or the system's error
// code (errno; the last error on Windows) for a fault that ended capture
// before it (the device went away).
int CaptureStop(CaptureDevice* device);

// The system's code for a device that went away (ENODEV; on Windows
// ERROR_DEV_NOT_EXIST), for a buffer the device would not take back.
int CaptureLostError();

// Closes the device, after CaptureStop. Once this returns no call of the
// handler is under way, and the buffer is the caller's again. Not to be
// called from the handler.
void CaptureClose(CaptureDevice* device);

}  // namespace zaiff

#endif  // ZAIFF_CAPTURE_CAPTURE_H
