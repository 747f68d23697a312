// SPDX-License-Identifier: MIT
// How it works: one module-level device. The test posts captured bytes to a
// queue; the device's notification thread takes them in order, fills the
// lent buffer and calls the handler with no lock held, so the handler may
// call back into the device. One mutex guards everything; one condition
// variable carries every change (bytes posted, bytes delivered, hand-back
// held or released).
#include "scripted_capture.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace zaiff {

struct CaptureDevice {
  CaptureSettings settings;
  bool lent;       // the buffer is the device's to fill
  bool capturing;  // between a successful start and stop
  size_t filled;
};

}  // namespace zaiff

namespace zaiff_test {
namespace scripted {
namespace {

using zaiff::CaptureDevice;
using zaiff::CaptureResult;

struct Event {
  bool close;                        // the last event, posted by CaptureClose
  std::vector<unsigned char> bytes;  // captured sound
};

std::mutex lock;
std::condition_variable changed;
CaptureDevice theDevice;
bool deviceOpen = false;
OpenRequest lastOpen;
std::thread notifier;
std::thread::id notifierId;
std::deque<Event> events;
unsigned long long posted = 0;
unsigned long long delivered = 0;
std::vector<CallRecord> calls;
CaptureResult failNext[5] = {};
int failCause[5] = {};
std::function<void()> insideNextOpen;
bool holdArmed = false;
bool holdActive = false;

bool OnNotifier() {
  return std::this_thread::get_id() == notifierId;
}

// Logs the call and answers with a scripted failure if one is armed.
zaiff::CaptureOutcome Enter(Call call, CaptureDevice* device) {
  calls.push_back({call, device, OnNotifier()});
  const int at = static_cast<int>(call);
  const zaiff::CaptureOutcome result{failNext[at], failCause[at]};
  failNext[at] = CaptureResult::kOk;
  failCause[at] = 0;
  return result;
}

bool ValidDevice(CaptureDevice* device) {
  return deviceOpen && device == &theDevice;
}

void Post(Event event) {
  events.push_back(std::move(event));
  ++posted;
  changed.notify_all();
}

void DeliverCapture(std::unique_lock<std::mutex>& hold, const std::vector<unsigned char>& bytes) {
  CaptureDevice& d = theDevice;
  // Read from the device, as a real one would, whether or not a buffer waits.
  if (d.capturing && d.settings.onFrames) d.settings.onFrames(bytes.data(), bytes.size());
  size_t at = 0;
  while (at < bytes.size() && d.lent && d.capturing) {
    const size_t room = d.settings.blockBytes - d.filled;
    const size_t n = room < bytes.size() - at ? room : bytes.size() - at;
    std::memcpy(d.settings.buffer + d.filled, bytes.data() + at, n);
    d.filled += n;
    at += n;
    if (d.filled < d.settings.blockBytes) break;
    d.lent = false;
    hold.unlock();
    d.settings.onBlock(&d, d.settings.buffer);
    hold.lock();
  }
}

void NotifierLoop() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    changed.wait(hold, [] { return !events.empty(); });
    Event event = std::move(events.front());
    events.pop_front();
    if (!event.close) DeliverCapture(hold, event.bytes);
    ++delivered;
    changed.notify_all();
    if (event.close) return;
  }
}

void WaitFor(std::unique_lock<std::mutex>& hold, unsigned long long target) {
  changed.wait(hold, [target] { return delivered >= target; });
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<CallRecord>().swap(calls);  // its memory too, so soaks can count the heap
  for (CaptureResult& fail : failNext) fail = CaptureResult::kOk;
  for (int& cause : failCause) cause = 0;
  insideNextOpen = nullptr;
  holdArmed = false;
  holdActive = false;
  changed.notify_all();
}

void RunInsideNextOpen(std::function<void()> action) {
  std::lock_guard<std::mutex> hold(lock);
  insideNextOpen = std::move(action);
}

void FailNext(Call call, CaptureResult result, int cause) {
  std::lock_guard<std::mutex> hold(lock);
  failNext[static_cast<int>(call)] = result;
  failCause[static_cast<int>(call)] = cause;
}

std::vector<CallRecord> Calls() {
  std::lock_guard<std::mutex> hold(lock);
  return calls;
}

size_t CountCalls(Call call) {
  std::lock_guard<std::mutex> hold(lock);
  size_t n = 0;
  for (const CallRecord& record : calls) n += record.call == call;
  return n;
}

bool DeviceOpen() {
  std::lock_guard<std::mutex> hold(lock);
  return deviceOpen;
}

CaptureDevice* Device() {
  return &theDevice;
}

OpenRequest LastOpen() {
  std::lock_guard<std::mutex> hold(lock);
  return lastOpen;
}

bool PostCapture(const unsigned char* bytes, size_t count) {
  std::lock_guard<std::mutex> hold(lock);
  if (!deviceOpen) return false;
  Post(Event{false, std::vector<unsigned char>(bytes, bytes + count)});
  return true;
}

void WaitDelivered() {
  std::unique_lock<std::mutex> hold(lock);
  WaitFor(hold, posted);
}

void HoldNextHandBack() {
  std::lock_guard<std::mutex> hold(lock);
  holdArmed = true;
}

bool WaitHandBackHeld(int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return holdActive; });
}

void ReleaseHandBack() {
  std::lock_guard<std::mutex> hold(lock);
  holdArmed = false;
  holdActive = false;
  changed.notify_all();
}

}  // namespace scripted
}  // namespace zaiff_test

namespace zaiff {

using namespace zaiff_test::scripted;

CaptureOutcome CaptureOpen(const CaptureSettings& settings, CaptureDevice** device) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> hold(lock);
    action.swap(insideNextOpen);
  }
  if (action) action();
  std::lock_guard<std::mutex> hold(lock);
  if (const CaptureOutcome fail = Enter(Call::Open, nullptr); fail.result != CaptureResult::kOk)
    return fail;
  if (!settings.buffer || settings.blockBytes == 0 || !settings.onBlock || settings.rate == 0)
    return CaptureOutcome{CaptureResult::kOpenFailed, EINVAL};
  if (deviceOpen) return CaptureOutcome{CaptureResult::kOpenFailed, EBUSY};
  lastOpen =
      OpenRequest{settings.deviceName == nullptr, settings.deviceName ? settings.deviceName : "",
                  settings.rate, settings.blockBytes};
  theDevice = CaptureDevice{settings, false, false, 0};
  events.clear();
  deviceOpen = true;
  notifier = std::thread(NotifierLoop);
  notifierId = notifier.get_id();
  *device = &theDevice;
  return CaptureOutcome{CaptureResult::kOk, 0};
}

CaptureOutcome CaptureStart(CaptureDevice* device) {
  std::lock_guard<std::mutex> hold(lock);
  if (const CaptureOutcome fail = Enter(Call::Start, device); fail.result != CaptureResult::kOk)
    return fail;
  if (!ValidDevice(device)) return CaptureOutcome{CaptureResult::kQueueFailed, EINVAL};
  device->lent = true;
  device->filled = 0;
  device->capturing = true;
  return CaptureOutcome{CaptureResult::kOk, 0};
}

bool CaptureHandBack(CaptureDevice* device) {
  std::unique_lock<std::mutex> hold(lock);
  const bool fail = Enter(Call::HandBack, device).result != CaptureResult::kOk;
  if (holdArmed && OnNotifier()) {
    holdArmed = false;
    holdActive = true;
    changed.notify_all();
    changed.wait(hold, [] { return !holdActive; });
  }
  if (fail || !ValidDevice(device) || !device->capturing) return false;
  device->lent = true;
  device->filled = 0;
  return true;
}

int CaptureStop(CaptureDevice* device) {
  std::unique_lock<std::mutex> hold(lock);
  Enter(Call::Stop, device);
  if (!ValidDevice(device)) return 0;
  // What was posted before the stop was captured before it: it reaches the
  // handler first, as a real device's held blocks do.
  if (!OnNotifier()) WaitFor(hold, posted);
  device->capturing = false;
  device->lent = false;
  return 0;
}

int CaptureLostError() {
  return ENODEV;
}

void CaptureClose(CaptureDevice* device) {
  std::unique_lock<std::mutex> hold(lock);
  Enter(Call::Close, device);
  if (!ValidDevice(device) || OnNotifier()) return;  // it cannot join itself
  Post(Event{true, {}});
  WaitFor(hold, posted);
  deviceOpen = false;
  std::thread finished = std::move(notifier);
  notifierId = std::thread::id();
  hold.unlock();
  finished.join();
}

}  // namespace zaiff
