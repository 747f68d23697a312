// SPDX-License-Identifier: MIT
// Test control of the scripted capture device (scripted_capture.cpp), which
// stands in for the system's in the unit tests' build of the library.
//
// One device can be open at a time. Its blocks are handed to the handler on
// a thread of its own, in the order the test posts the bytes; CaptureClose
// joins that thread. Every call of the capture interface is logged.
#ifndef ZAIFF_TESTS_SUPPORT_SCRIPTED_CAPTURE_H
#define ZAIFF_TESTS_SUPPORT_SCRIPTED_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace zaiff_test {
namespace scripted {

enum class Call { Open, Start, HandBack, Stop, Close };

struct CallRecord {
  Call call;
  zaiff::CaptureDevice* device;  // the device passed (nullptr for Open)
  bool onNotificationThread;
};

// What the last CaptureOpen asked for.
struct OpenRequest {
  bool defaultDevice;      // no name given
  std::string deviceName;  // the name, when one was
  uint32_t rate;
  size_t blockBytes;
};

// Forgets the log, the failures, the action and any held hand-back. No
// device may be open.
void Reset();

// The next CaptureOpen first runs action, on its caller's thread: what
// something else does to the system while a device is slow to open.
void RunInsideNextOpen(std::function<void()> action);

// The next call of that kind fails: Open and Start return result with cause
// (the system's code a real device would give); HandBack returns false
// (whatever result says).
void FailNext(Call call, zaiff::CaptureResult result, int cause = 0);

// Every call made since Reset, in order.
std::vector<CallRecord> Calls();
size_t CountCalls(Call call);

// True between a successful CaptureOpen and CaptureClose.
bool DeviceOpen();
// The one device there is, as CaptureOpen hands it out.
zaiff::CaptureDevice* Device();
OpenRequest LastOpen();

// Puts count bytes into the lent buffer, as a device would: each time it
// becomes full it goes to the handler. Bytes that find no lent buffer (none
// was handed back, or capture is stopped) are dropped. CaptureStop delivers
// everything posted before it first. Runs on the
// notification thread; returns at once. Returns false when no device is open.
bool PostCapture(const unsigned char* bytes, size_t count);

// Waits until everything posted so far has been delivered.
void WaitDelivered();

// The next CaptureHandBack made on the notification thread blocks, inside
// the handler, until ReleaseHandBack. WaitHandBackHeld returns true once it
// is blocked there (false after timeoutMs).
void HoldNextHandBack();
bool WaitHandBackHeld(int timeoutMs);
void ReleaseHandBack();

}  // namespace scripted
}  // namespace zaiff_test

#endif  // ZAIFF_TESTS_SUPPORT_SCRIPTED_CAPTURE_H
