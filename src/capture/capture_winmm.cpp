// SPDX-License-Identifier: MIT
// Capture on Windows, through winmm's waveform-audio input.
//
// How it works: winmm calls a CALLBACK_FUNCTION on a thread of its own, and
// the documented rule for that callback is that it may call only a handful of
// system functions (EnterCriticalSection, LeaveCriticalSection, SetEvent,
// PostMessage, ...); calling another waveform function from it, such as the
// waveInAddBuffer that gives the buffer back, may deadlock. The block handler
// gives the buffer back and writes a file, so it must not run there.
//
// winmm is therefore given a small callback of this file's (Relay) that only
// counts the filled buffers (WIM_DATA) under a critical section and sets an
// event; winmm's other notifications (WIM_OPEN, WIM_CLOSE) go no further. A
// dispatch thread, started by CaptureOpen, waits for the event and calls the
// block handler once for each filled buffer. On that thread the handler may
// call waveInAddBuffer (through CaptureHandBack) and write files.
//
// CaptureStop first lets the thread hand the buffers winmm had already
// filled to the handler, then raises a flag before waveInReset, so the
// buffer that winmm hands back with what it recorded of the last block
// reaches no handler.
// CaptureClose closes the device, lets the thread see what is left and waits
// for it to end, so that once it returns no handler call is on its way. Its
// wait runs on the thread that closes the device, never inside DllMain.
//
// The first open pins this module in the process (GetModuleHandleExW with
// GET_MODULE_HANDLE_EX_FLAG_PIN): from then on a FreeLibrary only drops the
// host's reference and the code stays until the process ends. So neither
// the dispatch thread nor winmm's call of Relay can run in a DLL that was
// unloaded while a device was open, and a stop that comes after the host's
// FreeLibrary (through the pointer it had) runs and returns in place. A
// reference of the thread's own, dropped as the thread ends, would not do:
// the stop waits for that end inside this module, and would return into
// it after the last reference had gone. Ending the recording at unload
// instead would need winmm's close and a wait for the thread inside
// DllMain, under the loader lock, where both may deadlock.
//
// One device is open at a time, which is all the recorder uses; another open
// while one is open fails.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mmsystem.h>

#include "capture/capture.h"

namespace zaiff {

struct CaptureDevice {
  HWAVEIN wave;
  WAVEHDR header;  // describes the caller's buffer to winmm
  CaptureBlockHandler onBlock;
  CaptureFramesHandler onFrames;  // nullptr: none

  CRITICAL_SECTION lock;       // guards filled, keep, inHandler, stopping, closing and fault
  CONDITION_VARIABLE handled;  // a handler call ended
  unsigned filled;             // buffers winmm handed back that the thread has not taken yet
  unsigned keep;               // of those, the ones filled before CaptureStop: still handled
  bool inHandler;              // the thread is inside the block handler
  bool stopping;               // from CaptureStop on: later hand-backs reach no handler
  int fault;                   // a buffer the device would not take back, 0 otherwise
  bool closing;                // the device is closed: the thread ends
  HANDLE wake;                 // auto-reset: filled grew, or closing was set
  HANDLE thread;               // nullptr while no device is open
  DWORD threadId;
};

namespace {

CaptureDevice theDevice;
INIT_ONCE lockOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitLock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&theDevice.lock);
  InitializeConditionVariable(&theDevice.handled);
  return TRUE;
}

// winmm's callback: only what its rules allow.
void CALLBACK Relay(HWAVEIN, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (message != WIM_DATA) return;
  CaptureDevice& d = theDevice;
  EnterCriticalSection(&d.lock);
  ++d.filled;
  LeaveCriticalSection(&d.lock);
  SetEvent(d.wake);
}

enum class Next { kBlock, kWait, kEnd };

Next TakeNext() {
  CaptureDevice& d = theDevice;
  EnterCriticalSection(&d.lock);
  if (d.stopping && d.keep == 0) d.filled = 0;
  Next next = Next::kWait;
  if (d.filled > 0) {
    --d.filled;
    if (d.stopping) --d.keep;
    d.inHandler = true;
    next = Next::kBlock;
  } else if (d.closing) {
    next = Next::kEnd;
  }
  LeaveCriticalSection(&d.lock);
  return next;
}

void HandlerEnded() {
  CaptureDevice& d = theDevice;
  EnterCriticalSection(&d.lock);
  d.inHandler = false;
  LeaveCriticalSection(&d.lock);
  WakeAllConditionVariable(&d.handled);
}

DWORD WINAPI Dispatch(LPVOID) {
  CaptureDevice& d = theDevice;
  for (;;) {
    const Next next = TakeNext();
    if (next == Next::kEnd) break;
    if (next == Next::kBlock) {
      auto* block = reinterpret_cast<unsigned char*>(d.header.lpData);
      if (d.onFrames) d.onFrames(block, d.header.dwBufferLength);
      d.onBlock(&d, block);
      HandlerEnded();
    } else {
      WaitForSingleObject(d.wake, INFINITE);
    }
  }
  return 0;
}

// Keeps this module in the process until it ends; false when it cannot.
bool PinModule() {
  HMODULE module;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&Relay), &module) != 0;
}

// Starts the dispatch thread for a new device. Returns 0, or the cause the
// failing call left.
int StartDispatcher() {
  CaptureDevice& d = theDevice;
  d.filled = 0;
  d.keep = 0;
  d.inHandler = false;
  d.stopping = false;
  d.closing = false;
  d.fault = 0;
  if (!PinModule()) return static_cast<int>(GetLastError());
  d.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!d.wake) return static_cast<int>(GetLastError());
  d.thread = CreateThread(nullptr, 0, Dispatch, nullptr, 0, &d.threadId);
  if (!d.thread) {
    const int cause = static_cast<int>(GetLastError());
    CloseHandle(d.wake);
    return cause;
  }
  return 0;
}

// Lets the thread see what is left, then waits for it to end.
void StopDispatcher() {
  CaptureDevice& d = theDevice;
  EnterCriticalSection(&d.lock);
  d.closing = true;
  LeaveCriticalSection(&d.lock);
  SetEvent(d.wake);
  WaitForSingleObject(d.thread, INFINITE);
  CloseHandle(d.thread);
  CloseHandle(d.wake);
  d.thread = nullptr;
}

// WAVE_MAPPER for no name; otherwise the name must be a device number.
bool DeviceId(const char* name, UINT* id) {
  if (!name) {
    *id = WAVE_MAPPER;
    return true;
  }
  if (!*name) return false;
  UINT value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || value > 0xFFFFFFu) return false;
    value = value * 10 + static_cast<UINT>(*c - '0');
  }
  *id = value;
  return true;
}

// A waveform call's MMRESULT as the system error code nearest to it.
int CauseOf(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR:
      return 0;
    case MMSYSERR_BADDEVICEID:
      return ERROR_BAD_UNIT;
    case MMSYSERR_NODRIVER:
      return ERROR_DEV_NOT_EXIST;
    case MMSYSERR_ALLOCATED:
      return ERROR_BUSY;
    case MMSYSERR_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case WAVERR_BADFORMAT:
      return ERROR_NOT_SUPPORTED;
    case MMSYSERR_INVALHANDLE:
      return ERROR_INVALID_HANDLE;
    case MMSYSERR_INVALPARAM:
    case MMSYSERR_INVALFLAG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

CaptureOutcome CaptureOpen(const CaptureSettings& settings, CaptureDevice** device) {
  UINT id;
  if (!settings.buffer || settings.blockBytes == 0 || settings.blockBytes > 0xFFFFFFFFu ||
      !settings.onBlock || settings.rate == 0)
    return CaptureOutcome{CaptureResult::kOpenFailed, ERROR_INVALID_PARAMETER};
  if (!DeviceId(settings.deviceName, &id))
    return CaptureOutcome{CaptureResult::kOpenFailed, ERROR_BAD_UNIT};
  InitOnceExecuteOnce(&lockOnce, InitLock, nullptr, nullptr);
  CaptureDevice& d = theDevice;
  if (d.thread) return CaptureOutcome{CaptureResult::kOpenFailed, ERROR_BUSY};
  d.onBlock = settings.onBlock;
  d.onFrames = settings.onFrames;
  if (const int cause = StartDispatcher()) return CaptureOutcome{CaptureResult::kOpenFailed, cause};

  WAVEFORMATEX format;
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = settings.rate;
  format.nAvgBytesPerSec = settings.rate;
  format.nBlockAlign = 1;
  format.wBitsPerSample = 8;
  format.cbSize = 0;
  const MMRESULT opened =
      waveInOpen(&d.wave, id, &format, reinterpret_cast<DWORD_PTR>(&Relay), 0, CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR) {
    StopDispatcher();
    return CaptureOutcome{CaptureResult::kOpenFailed, CauseOf(opened)};
  }
  d.header = WAVEHDR{};
  d.header.lpData = reinterpret_cast<LPSTR>(settings.buffer);
  d.header.dwBufferLength = static_cast<DWORD>(settings.blockBytes);
  *device = &d;
  return CaptureOutcome{CaptureResult::kOk, 0};
}

CaptureOutcome CaptureStart(CaptureDevice* device) {
  waveInPrepareHeader(device->wave, &device->header, sizeof(WAVEHDR));
  const MMRESULT queued = waveInAddBuffer(device->wave, &device->header, sizeof(WAVEHDR));
  if (queued != MMSYSERR_NOERROR)
    return CaptureOutcome{CaptureResult::kQueueFailed, CauseOf(queued)};
  const MMRESULT started = waveInStart(device->wave);
  if (started != MMSYSERR_NOERROR)
    return CaptureOutcome{CaptureResult::kStartFailed, CauseOf(started)};
  return CaptureOutcome{CaptureResult::kOk, 0};
}

bool CaptureHandBack(CaptureDevice* device) {
  device->header.dwBytesRecorded = 0;
  if (waveInAddBuffer(device->wave, &device->header, sizeof(WAVEHDR)) == MMSYSERR_NOERROR)
    return true;
  EnterCriticalSection(&device->lock);
  device->fault = CaptureLostError();
  LeaveCriticalSection(&device->lock);
  return false;
}

int CaptureStop(CaptureDevice* device) {
  EnterCriticalSection(&device->lock);
  // The buffers winmm filled before now still go to the handler; none after.
  device->stopping = true;
  device->keep = device->filled;
  if (device->keep > 0) SetEvent(device->wake);
  while ((device->keep > 0 || device->inHandler) && GetCurrentThreadId() != device->threadId)
    SleepConditionVariableCS(&device->handled, &device->lock, INFINITE);
  const int fault = device->fault;
  LeaveCriticalSection(&device->lock);
  // Stops input and hands the queued buffer back; waveInStop would keep an
  // empty buffer queued, and a queued buffer cannot be unprepared.
  waveInReset(device->wave);
  return fault;
}

int CaptureLostError() {
  return ERROR_DEV_NOT_EXIST;
}

void CaptureClose(CaptureDevice* device) {
  if (GetCurrentThreadId() == device->threadId) return;  // it cannot wait for itself
  waveInUnprepareHeader(device->wave, &device->header, sizeof(WAVEHDR));
  // A device that did not close still notifies, so its thread stays.
  if (waveInClose(device->wave) == MMSYSERR_NOERROR) StopDispatcher();
}

}  // namespace zaiff
