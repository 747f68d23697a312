// Waveform-audio input on Windows: winmm, with its notifications moved off
// winmm's own callback thread.
//
// How it works: winmm calls a CALLBACK_FUNCTION on a thread of its own, and
// the documented rule for that callback is that it may call only a handful of
// system functions (EnterCriticalSection, LeaveCriticalSection, SetEvent,
// PostMessage, ...); calling another waveform function from it, such as the
// waveInAddBuffer that re-queues the buffer, may deadlock. The recorder's
// handler re-queues the buffer and writes the file, so it must not run there.
//
// WaveInOpenDispatched therefore gives winmm a small callback of its own
// (Relay) that only copies the notification into a queue under a critical
// section and sets an event. A dispatch thread of this layer, started by the
// open, waits for the event and calls the caller's callback with exactly the
// arguments winmm gave (device, message, the caller's instance data, both
// parameters), in the order they came. On that thread the handler may call
// waveInAddBuffer and write files. WaveInCloseDispatched closes the device,
// then lets the thread deliver what is queued (the WIM_CLOSE at least) and
// waits for it to end, so that once it returns no notification of the device
// is still on its way. Its wait runs on the thread that closes the device,
// never inside DllMain.
//
// The dispatch thread holds a reference to this module from open until it
// ends (FreeLibraryAndExitThread), so neither it nor winmm's call of Relay
// can run in a DLL that was unloaded while a device was open. A host still
// has to stop a recording before it unloads the library: unloading does not
// end the recording, it only keeps the code in place until the recording is
// stopped or the process ends.
//
// One device is open through this layer at a time, which is all the
// recorder uses; another open while one is open returns MMSYSERR_ALLOCATED.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/wave_input.h"

// This file calls winmm itself.
#undef waveInOpen
#undef waveInClose

namespace zaiff {
namespace {

struct Notification {
  HWAVEIN device;
  UINT message;
  DWORD_PTR param1;
  DWORD_PTR param2;
};

// A device has one buffer queued at a time in the recorder, so at most its
// open, one data and its close notification wait here; the room is generous.
constexpr unsigned kQueueRoom = 64;

struct Dispatcher {
  CRITICAL_SECTION lock;  // guards the queue and closing
  Notification queue[kQueueRoom];
  unsigned head;
  unsigned count;
  bool closing;
  HANDLE wake;     // auto-reset: something was queued, or closing was set
  HANDLE thread;   // nullptr while no device is open
  HWAVEIN device;  // the device whose notifications it carries
  HMODULE module;
  WaveInCallback callback;
  DWORD_PTR instance;
};

Dispatcher dispatcher;
INIT_ONCE lockOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitLock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&dispatcher.lock);
  return TRUE;
}

// winmm's callback: only what its rules allow.
void CALLBACK Relay(HWAVEIN device, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2) {
  Dispatcher& d = dispatcher;
  EnterCriticalSection(&d.lock);
  if (d.count < kQueueRoom) {
    d.queue[(d.head + d.count) % kQueueRoom] = Notification{device, message, param1, param2};
    ++d.count;
  }
  LeaveCriticalSection(&d.lock);
  SetEvent(d.wake);
}

// Takes the oldest notification, if any; *closing tells whether the device
// has been closed.
bool Pop(Notification* next, bool* closing) {
  Dispatcher& d = dispatcher;
  EnterCriticalSection(&d.lock);
  const bool have = d.count > 0;
  if (have) {
    *next = d.queue[d.head];
    d.head = (d.head + 1) % kQueueRoom;
    --d.count;
  }
  *closing = d.closing;
  LeaveCriticalSection(&d.lock);
  return have;
}

DWORD WINAPI Dispatch(LPVOID) {
  Dispatcher& d = dispatcher;
  Notification n;
  bool closing = false;
  for (;;) {
    if (Pop(&n, &closing)) {
      d.callback(n.device, n.message, d.instance, n.param1, n.param2);
    } else if (closing) {
      break;
    } else {
      WaitForSingleObject(d.wake, INFINITE);
    }
  }
  FreeLibraryAndExitThread(d.module, 0);
}

// Starts the dispatch thread for a new device; false when it cannot.
bool StartDispatcher(DWORD_PTR callback, DWORD_PTR instance) {
  Dispatcher& d = dispatcher;
  d.head = d.count = 0;
  d.closing = false;
  d.callback = reinterpret_cast<WaveInCallback>(callback);
  d.instance = instance;
  d.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!d.wake) return false;
  // The thread's own reference to this module, given back as it ends.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Relay),
                          &d.module)) {
    CloseHandle(d.wake);
    return false;
  }
  d.thread = CreateThread(nullptr, 0, Dispatch, nullptr, 0, nullptr);
  if (!d.thread) {
    FreeLibrary(d.module);
    CloseHandle(d.wake);
    return false;
  }
  return true;
}

// Lets the thread deliver what is queued, then waits for it to end.
void StopDispatcher() {
  Dispatcher& d = dispatcher;
  EnterCriticalSection(&d.lock);
  d.closing = true;
  LeaveCriticalSection(&d.lock);
  SetEvent(d.wake);
  WaitForSingleObject(d.thread, INFINITE);
  CloseHandle(d.thread);
  CloseHandle(d.wake);
  d.thread = nullptr;
}

}  // namespace

MMRESULT WaveInOpenDispatched(LPHWAVEIN device, UINT deviceId, LPCWAVEFORMATEX format,
                              DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_FUNCTION)
    return waveInOpen(device, deviceId, format, callback, instance, flags);
  InitOnceExecuteOnce(&lockOnce, InitLock, nullptr, nullptr);
  if (dispatcher.thread) return MMSYSERR_ALLOCATED;
  if (!StartDispatcher(callback, instance)) return MMSYSERR_NOMEM;
  const MMRESULT result =
      waveInOpen(device, deviceId, format, reinterpret_cast<DWORD_PTR>(&Relay), 0, flags);
  if (result != MMSYSERR_NOERROR) {
    StopDispatcher();
    return result;
  }
  dispatcher.device = *device;
  return result;
}

MMRESULT WaveInCloseDispatched(HWAVEIN device) {
  const MMRESULT result = waveInClose(device);
  // A device that did not close (buffers still queued) still notifies.
  if (result == MMSYSERR_NOERROR && dispatcher.thread && device == dispatcher.device)
    StopDispatcher();
  return result;
}

}  // namespace zaiff
