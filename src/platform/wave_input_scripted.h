// Test control of the scripted wave-input layer (wave_input_scripted.cpp),
// which stands in for the capture device in the unit tests.
//
// One device can be open at a time. Its notifications run on a thread of
// its own, in the order the test posts them; WIM_OPEN is posted by
// waveInOpen, the hand-back of queued buffers by waveInReset (which waits
// until they have been delivered) and WIM_CLOSE by waveInClose (which joins
// the thread). Every call of the API is logged.
#ifndef ZAIFF_PLATFORM_WAVE_INPUT_SCRIPTED_H
#define ZAIFF_PLATFORM_WAVE_INPUT_SCRIPTED_H

#include <cstddef>
#include <vector>

#include "platform/wave_input.h"

namespace zaiff {
namespace scripted {

enum class Call { Open, Prepare, AddBuffer, Start, Reset, Unprepare, Close };

struct CallRecord {
  Call call;
  HWAVEIN device;  // the handle passed (nullptr for Open)
  bool onNotificationThread;
};

// Forgets the log, the failures and any held re-queue. No device may be open.
void Reset();

// The next call of that kind returns result instead of doing its work.
void FailNext(Call call, MMRESULT result);

// Every call made since Reset, in order.
std::vector<CallRecord> Calls();
size_t CountCalls(Call call);

// True between a successful waveInOpen and waveInClose.
bool DeviceOpen();

// Puts count bytes into the queued buffers, as a device would: each buffer
// that becomes full is handed back with WIM_DATA. Bytes that find no queued
// buffer are dropped. Runs on the notification thread; returns at once.
// Returns false when no device is open.
bool PostCapture(const unsigned char* bytes, size_t count);

// Delivers any message with any first parameter, as it is.
bool PostMessage(UINT message, DWORD_PTR param1);

// Waits until everything posted so far has been delivered.
void WaitDelivered();

// The next waveInAddBuffer made on the notification thread blocks, inside
// the callback, until ReleaseRequeue. WaitRequeueHeld returns true once it
// is blocked there (false after timeoutMs).
void HoldNextRequeue();
bool WaitRequeueHeld(int timeoutMs);
void ReleaseRequeue();

}  // namespace scripted
}  // namespace zaiff

#endif  // ZAIFF_PLATFORM_WAVE_INPUT_SCRIPTED_H
