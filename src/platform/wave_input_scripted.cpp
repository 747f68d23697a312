// How it works: one module-level device. The test posts events (captured
// bytes, raw messages) to a queue; the device's notification thread takes
// them in order and calls the callback with no lock held, so the callback
// may call back into the layer. Queued buffers form a FIFO in the order of
// waveInAddBuffer. One mutex guards everything; one condition variable
// carries every change (new event, event delivered, re-queue held/released).
#include "platform/wave_input_scripted.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

// Imitates the waveform-audio input calls in memory, so a test can decide which bytes and messages
// a recorder receives and when. The waveIn functions check the handle and the buffer flags and
// keep the queue; sound and notifications reach the caller only as events that Post appends and
// NotifierLoop takes off. Every waveIn call passes through Enter first, so even a refused call is
// logged. Calls that must outlast a delivery compare two running totals, posted and delivered. A
// device is used in the order open, add buffers, reset, close, because close refuses while buffers
// are queued.
struct HWAVEIN__ {
  int unused;
};

namespace zaiff {
namespace scripted {
namespace {

// NotifierLoop reads only the fields that belong to the kind; the others stay empty or zero.
struct Event {
  enum Kind { kCapture, kMessage, kHandBack, kClose } kind;
  std::vector<unsigned char> bytes;  // kCapture
  UINT message;                      // kMessage
  DWORD_PTR param1;                  // kMessage
  std::vector<LPWAVEHDR> buffers;    // kHandBack
};

std::mutex lock;
std::condition_variable changed;
HWAVEIN__ theDevice;
bool deviceOpen = false;
WaveInCallback callback = nullptr;
DWORD_PTR instance = 0;
std::thread notifier;
std::thread::id notifierId;
std::deque<Event> events;
std::deque<LPWAVEHDR> queued;
// Running totals that waveInOpen does not set back. With posted at 5 and delivered at 3, a waiter
// whose target is 5 sleeps through two more events.
unsigned long long posted = 0;
unsigned long long delivered = 0;
std::vector<CallRecord> calls;
// One slot for each Call value, indexed by the enumerator, so a new enumerator needs a larger
// array.
MMRESULT failNext[7] = {};
bool holdArmed = false;
bool holdActive = false;

bool OnNotifier() {
  return std::this_thread::get_id() == notifierId;
}

// Logs the call and answers with a scripted failure if one is armed.
MMRESULT Enter(Call call, HWAVEIN device) {
  calls.push_back({call, device, OnNotifier()});
  MMRESULT& fail = failNext[static_cast<int>(call)];
  const MMRESULT result = fail;
  // An armed failure serves one call: the next of the same kind works normally again.
  fail = MMSYSERR_NOERROR;
  return result;
}

bool ValidDevice(HWAVEIN device) {
  return deviceOpen && device == &theDevice;
}

void Post(Event event) {
  events.push_back(std::move(event));
  ++posted;
  changed.notify_all();
}

// Expects the lock held and returns with it held. Queue and flags may have changed in between,
// since the callback can call the API, so callers must look at them afresh afterwards.
void Deliver(std::unique_lock<std::mutex>& hold, UINT message, DWORD_PTR param1) {
  hold.unlock();
  if (callback) callback(&theDevice, message, instance, param1, 0);
  hold.lock();
}

// Swaps the in-queue flag for done and keeps the others. This comes before WIM_DATA, or a handler
// that re-queues the buffer would get WAVERR_STILLPLAYING.
void HandBack(LPWAVEHDR header) {
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

// With one 4-byte buffer queued and 6 bytes posted, the first 4 fill it and WIM_DATA goes out. If
// the handler re-queues it, the loop finds it again and stores the last 2; if not, those 2 are
// dropped.
void DeliverCapture(std::unique_lock<std::mutex>& hold, const std::vector<unsigned char>& bytes) {
  size_t at = 0;
  while (at < bytes.size() && !queued.empty()) {
    LPWAVEHDR header = queued.front();
    const size_t room = header->dwBufferLength - header->dwBytesRecorded;
    const size_t n = room < bytes.size() - at ? room : bytes.size() - at;
    std::memcpy(header->lpData + header->dwBytesRecorded, bytes.data() + at, n);
    header->dwBytesRecorded += static_cast<DWORD>(n);
    at += n;
    // A partly filled buffer means the bytes have run out. It stays at the front, and the next
    // capture continues at dwBytesRecorded.
    if (header->dwBytesRecorded < header->dwBufferLength) break;
    queued.pop_front();
    HandBack(header);
    Deliver(hold, WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
  }
}

void NotifierLoop() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    changed.wait(hold, [] { return !events.empty(); });
    // Moved out of the queue before delivery, because other threads may post while the callback
    // runs unlocked.
    Event event = std::move(events.front());
    events.pop_front();
    switch (event.kind) {
      case Event::kCapture:
        DeliverCapture(hold, event.bytes);
        break;
      case Event::kMessage:
        Deliver(hold, event.message, event.param1);
        break;
      case Event::kHandBack:
        for (LPWAVEHDR header : event.buffers)
          Deliver(hold, WIM_DATA, reinterpret_cast<DWORD_PTR>(header));
        break;
      case Event::kClose:
        Deliver(hold, WIM_CLOSE, 0);
        break;
    }
    // Counted only after the callbacks have returned, so a waiter knows that the handler has
    // finished, not merely begun.
    ++delivered;
    changed.notify_all();
    if (event.kind == Event::kClose) return;
  }
}

void WaitFor(std::unique_lock<std::mutex>& hold, unsigned long long target) {
  changed.wait(hold, [target] { return delivered >= target; });
}

}  // namespace

void Reset() {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<CallRecord>().swap(calls);  // its memory too, so soaks can count the heap
  for (MMRESULT& fail : failNext) fail = MMSYSERR_NOERROR;
  holdArmed = false;
  holdActive = false;
  // Clearing holdActive frees a re-queue blocked in waveInAddBuffer, which has to be woken to see
  // it.
  changed.notify_all();
}

void FailNext(Call call, MMRESULT result) {
  std::lock_guard<std::mutex> hold(lock);
  failNext[static_cast<int>(call)] = result;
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

bool PostCapture(const unsigned char* bytes, size_t count) {
  std::lock_guard<std::mutex> hold(lock);
  if (!deviceOpen) return false;
  // The bytes are copied, so the caller may reuse its memory at once.
  Event event{Event::kCapture, std::vector<unsigned char>(bytes, bytes + count), 0, 0, {}};
  Post(std::move(event));
  return true;
}

bool PostMessage(UINT message, DWORD_PTR param1) {
  std::lock_guard<std::mutex> hold(lock);
  if (!deviceOpen) return false;
  Post(Event{Event::kMessage, {}, message, param1, {}});
  return true;
}

void WaitDelivered() {
  std::unique_lock<std::mutex> hold(lock);
  // The target is fixed here; later posts are not waited for. Calling this from the callback would
  // block for good, since the event being delivered counts only once the callback returns.
  WaitFor(hold, posted);
}

void HoldNextRequeue() {
  std::lock_guard<std::mutex> hold(lock);
  holdArmed = true;
}

bool WaitRequeueHeld(int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return holdActive; });
}

void ReleaseRequeue() {
  std::lock_guard<std::mutex> hold(lock);
  holdArmed = false;
  holdActive = false;
  changed.notify_all();
}

}  // namespace scripted
}  // namespace zaiff

using namespace zaiff::scripted;

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  std::lock_guard<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::Open, nullptr)) return fail;
  if (!phwi || !pwfx) return MMSYSERR_INVALPARAM;
  if (uDeviceID != WAVE_MAPPER) return MMSYSERR_BADDEVICEID;
  if ((fdwOpen & CALLBACK_TYPEMASK) != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (deviceOpen) return MMSYSERR_ALLOCATED;
  callback = reinterpret_cast<zaiff::WaveInCallback>(dwCallback);
  instance = dwInstance;
  queued.clear();
  events.clear();
  deviceOpen = true;
  // The new thread blocks on the lock held here, so notifierId and *phwi are set before the
  // callback can see WIM_OPEN.
  notifier = std::thread(NotifierLoop);
  notifierId = notifier.get_id();
  Post(Event{Event::kMessage, {}, WIM_OPEN, 0, {}});
  *phwi = &theDevice;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::Prepare, hwi)) return fail;
  if (!ValidDevice(hwi)) return MMSYSERR_INVALHANDLE;
  if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData) return MMSYSERR_INVALPARAM;
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::unique_lock<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::AddBuffer, hwi)) return fail;
  // The call is already logged at this point. While it blocks, delivered stands still, so
  // WaitDelivered cannot finish before the release.
  if (holdArmed && OnNotifier()) {
    holdArmed = false;
    holdActive = true;
    changed.notify_all();
    changed.wait(hold, [] { return !holdActive; });
  }
  if (!ValidDevice(hwi)) return MMSYSERR_INVALHANDLE;
  if (!pwh || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  // DeliverCapture uses this count as its write position, so a re-queued buffer must start at
  // zero.
  pwh->dwBytesRecorded = 0;
  queued.push_back(pwh);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN hwi) {
  std::lock_guard<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::Start, hwi)) return fail;
  // No started state is kept: captures fill queued buffers from the moment the device is open.
  return ValidDevice(hwi) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInReset(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::Reset, hwi)) return fail;
  if (!ValidDevice(hwi)) return MMSYSERR_INVALHANDLE;
  Event event{Event::kHandBack, {}, 0, 0, {}};
  for (LPWAVEHDR header : queued) {
    HandBack(header);
    event.buffers.push_back(header);
  }
  queued.clear();
  Post(std::move(event));
  // On the notification thread a wait would be for itself, so there the buffers are delivered
  // after the current callback returns.
  if (!OnNotifier()) WaitFor(hold, posted);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  std::lock_guard<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::Unprepare, hwi)) return fail;
  if (!ValidDevice(hwi)) return MMSYSERR_INVALHANDLE;
  if (!pwh || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN hwi) {
  std::unique_lock<std::mutex> hold(lock);
  if (const MMRESULT fail = Enter(Call::Close, hwi)) return fail;
  if (!ValidDevice(hwi)) return MMSYSERR_INVALHANDLE;
  if (!queued.empty()) return WAVERR_STILLPLAYING;
  if (OnNotifier()) return MMSYSERR_ERROR;  // it cannot join itself
  Post(Event{Event::kClose, {}, 0, 0, {}});
  WaitFor(hold, posted);
  deviceOpen = false;
  // Moving the thread out leaves notifier empty for the next open; assigning over a joinable
  // std::thread ends the process.
  std::thread finished = std::move(notifier);
  // The system may reuse a finished thread's id, and OnNotifier must not match a later thread by
  // it.
  notifierId = std::thread::id();
  hold.unlock();
  finished.join();
  return MMSYSERR_NOERROR;
}
