// SPDX-License-Identifier: MIT
// Capture over ALSA.
//
// How it works
// ------------
// Each open device has two threads of its own:
//
// - The capture thread owns the PCM. It waits in poll() on the PCM's
//   descriptors and a wake-up pipe (with a timeout as a safety net, never a
//   busy loop), reads at most one ALSA period at a time, shows the frames
//   to the frames handler (a meter's) with no lock held, and hands them
//   over under the device lock: into the lent buffer while the
//   device has it, or, while the handler holds it, into a holding area of
//   kHoldingSeconds. The buffer is filled from the holding area first when
//   it comes back, so the sound of the moment when the handler held it
//   reaches the next block: nothing is lost as long as the buffer comes
//   back within kHoldingSeconds (plus what ALSA's own ring holds). Overruns
//   and suspends are recovered from and counted.
// - The notification thread calls the block handler with no lock held, once
//   for each time the buffer was filled. The handler may give the buffer
//   back from inside itself. Since the handler runs apart from the capture
//   thread, a slow handler (a disk that stalls) delays nothing but its own
//   blocks.
//
// Start and stop are requests to the capture thread, which acknowledges
// them; the pipe wakes it at once, so stop is prompt even when the device
// has delivered nothing for a while. Before it stops the PCM, the capture
// thread reads what ALSA's ring still holds, and stop waits until every
// whole block of it (and of the holding area) has been through the
// handler. Close joins both threads. Both threads block every signal: the
// host's handlers run on the host's threads only.
//
// A capture thread that does not answer a request within kStuckMs is stuck
// inside ALSA: the pulse plugin deadlocks against its own client thread when
// the sound server dies while it holds part of a fragment. Stop and close
// then go on without it, so a recording still ends; close leaves the
// device's memory to that thread, which frees it should it ever come back.
//
// With no name, the device is the PCM named by AUDIODEV, else "default",
// opened for U8 mono at the asked rate, letting ALSA convert and resample
// when the hardware cannot.
//
// libasound is reached through asound_library_alsa.h: loaded at the first
// open, not linked.
#include <alloca.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "capture/asound_library_alsa.h"
#include "capture/capture.h"
#include "capture/capture_alsa.h"

namespace {

using zaiff::Asound;
using zaiff::AsoundCause;
using zaiff::LoadAsound;
using zaiff::QuietAlsa;

constexpr unsigned kHoldingSeconds = 2;
// ALSA's ring holds a second, in periods of at most a quarter second: the
// capture thread wakes a few times a second (at 50 ms periods its wake-ups
// cost the recorder three times arecord's CPU time), and it may still be
// late by most of that second.
constexpr unsigned kBufferTimeUs = 1000000;
constexpr unsigned kLongestPeriodsPerSecond = 4;
constexpr int kPollTimeoutMs = 1000;  // a safety net only: data and requests wake it
constexpr int kStuckMs = 3000;        // many poll timeouts: the thread is not coming back
constexpr int kMaxPollFds = 16;

std::atomic<uint64_t> overrunsSinceLoad{0};
std::atomic<uint64_t> suspendsSinceLoad{0};
std::atomic<uint64_t> heldFramesSinceLoad{0};
std::atomic<uint64_t> lostFramesSinceLoad{0};

// Bytes waiting for a buffer; one frame is one byte (U8 mono).
struct HoldingArea {
  unsigned char* data = nullptr;
  size_t capacity = 0;
  size_t start = 0;
  size_t size = 0;

  size_t Push(const unsigned char* bytes, size_t count) {
    const size_t n = std::min(count, capacity - size);
    for (size_t i = 0; i < n; ++i) data[(start + size + i) % capacity] = bytes[i];
    size += n;
    return n;
  }
  size_t Pop(unsigned char* out, size_t count) {
    const size_t n = std::min(count, size);
    for (size_t i = 0; i < n; ++i) out[i] = data[(start + i) % capacity];
    start = (start + n) % capacity;
    size -= n;
    return n;
  }
};

}  // namespace

namespace zaiff {

struct CaptureDevice {
  const Asound* alsa = nullptr;  // set before anything else, never changed
  snd_pcm_t* pcm = nullptr;
  CaptureBlockHandler onBlock = nullptr;
  CaptureFramesHandler onFrames = nullptr;
  unsigned char* buffer = nullptr;  // the caller's
  size_t blockBytes = 0;
  snd_pcm_uframes_t period = 0;
  int napMs = 1;
  unsigned char* piece = nullptr;  // one period, capture thread only
  int wakeRead = -1;
  int wakeWrite = -1;

  std::mutex lock;
  std::condition_variable changed;  // every change below is announced here
  HoldingArea holding;
  bool lent = false;         // the device fills buffer
  size_t filled = 0;         // bytes in buffer so far
  bool full = false;         // buffer is full and waits for the notification thread
  bool wantCapture = false;  // between start and stop
  unsigned request = 0;      // bumped by start, stop and close
  unsigned applied = 0;      // the last request the capture thread acted on
  int startError = 0;
  bool closing = false;
  bool draining = false;      // stop hands the blocks already captured to the handler
  bool inHandler = false;     // the notification thread is inside the handler
  int fault = 0;              // why capture ended before a stop (ENODEV), 0 while it runs
  bool captureStuck = false;  // a request went unanswered for kStuckMs
  bool abandoned = false;     // closed without the capture thread, which frees the device

  std::thread captureThread;
  std::thread notificationThread;
  std::thread::id notificationThreadId;
};

namespace {

void Wake(CaptureDevice* device) {
  const unsigned char byte = 1;
  // A full pipe already holds a wake-up.
  if (write(device->wakeWrite, &byte, 1) < 0) return;
}

void DrainWake(CaptureDevice* device) {
  unsigned char bytes[64];
  while (read(device->wakeRead, bytes, sizeof bytes) > 0) {
  }
}

// The buffer is full: it goes to the notification thread. Called with the
// lock held.
void HandOver(CaptureDevice* device) {
  device->lent = false;
  device->full = true;
  device->changed.notify_all();
}

// Puts up to count bytes into the lent buffer. Returns the bytes taken.
// Called with the lock held.
size_t Fill(CaptureDevice* device, const unsigned char* bytes, size_t count) {
  if (!device->lent) return 0;
  const size_t n = std::min(count, device->blockBytes - device->filled);
  std::memcpy(device->buffer + device->filled, bytes, n);
  device->filled += n;
  if (device->filled == device->blockBytes) HandOver(device);
  return n;
}

// Fills the lent buffer from the holding area. Called with the lock held.
void DrainHolding(CaptureDevice* device) {
  if (!device->lent || device->holding.size == 0) return;
  device->filled +=
      device->holding.Pop(device->buffer + device->filled, device->blockBytes - device->filled);
  if (device->filled == device->blockBytes) HandOver(device);
}

// Hands captured frames over, in order. Called with the lock held.
void Deliver(CaptureDevice* device, const unsigned char* bytes, size_t count) {
  DrainHolding(device);  // what waited goes first; a buffer it filled takes nothing more
  const size_t taken = Fill(device, bytes, count);
  bytes += taken;
  count -= taken;
  if (count == 0) return;
  const size_t held = device->holding.Push(bytes, count);
  heldFramesSinceLoad += held;
  lostFramesSinceLoad += count - held;
}

int StartPcm(CaptureDevice* device) {
  const Asound* alsa = device->alsa;
  alsa->snd_pcm_drop(device->pcm);
  if (const int err = alsa->snd_pcm_prepare(device->pcm); err < 0) return err;
  return alsa->snd_pcm_start(device->pcm);
}

// Brings the PCM back after an overrun or a suspend. False when it cannot.
bool Recover(CaptureDevice* device, int err) {
  if (err == -EPIPE) ++overrunsSinceLoad;
  if (err == -ESTRPIPE) {
    ++suspendsSinceLoad;
    if (device->alsa->snd_pcm_resume(device->pcm) == 0) return true;
    // Resume not supported or not yet possible: start afresh; if the device
    // is still asleep the next round comes back here.
    err = -EPIPE;
  }
  if (err != -EPIPE) return false;
  return StartPcm(device) == 0;
}

// Waits for the PCM or a wake-up, then reads at most one period. Returns
// the frames read (0 when none), or a negative error it cannot recover from.
snd_pcm_sframes_t WaitAndRead(CaptureDevice* device) {
  const Asound* alsa = device->alsa;
  pollfd fds[kMaxPollFds];
  fds[0] = {device->wakeRead, POLLIN, 0};
  int count = alsa->snd_pcm_poll_descriptors(device->pcm, fds + 1, kMaxPollFds - 1);
  if (count < 0) return count;
  if (poll(fds, static_cast<nfds_t>(count + 1), kPollTimeoutMs) < 0)
    return errno == EINTR ? 0 : -errno;
  if (fds[0].revents & POLLIN) DrainWake(device);
  // Plugins such as pulse keep their descriptor ready until asked.
  unsigned short revents = 0;
  if (const int err = alsa->snd_pcm_poll_descriptors_revents(
          device->pcm, fds + 1, static_cast<unsigned>(count), &revents);
      err < 0)
    return err;

  snd_pcm_sframes_t avail = alsa->snd_pcm_avail_update(device->pcm);
  if (avail < 0) return Recover(device, static_cast<int>(avail)) ? 0 : avail;
  if (avail == 0) {
    // Woken with nothing to read: some plugin stacks (file over pulse) keep
    // a descriptor ready. Nap for a part of a period rather than spin; the
    // wake-up pipe still ends the nap at once.
    if (!(revents & POLLIN)) {
      pollfd wake = {device->wakeRead, POLLIN, 0};
      poll(&wake, 1, device->napMs);
    }
    return 0;
  }
  const snd_pcm_uframes_t want = std::min<snd_pcm_uframes_t>(avail, device->period);
  const snd_pcm_sframes_t got = alsa->snd_pcm_readi(device->pcm, device->piece, want);
  if (got == -EAGAIN) return 0;
  if (got < 0) return Recover(device, static_cast<int>(got)) ? 0 : got;
  return got;
}

void Destroy(CaptureDevice* device);

// Reads and delivers what the PCM has captured and not yet handed over,
// without waiting for more: the sound up to a stop. Only what it held when
// asked: a PCM that never runs dry (the null device) would keep the stop
// from ever ending.
void ReadWhatIsHeld(CaptureDevice* device) {
  snd_pcm_sframes_t left = device->alsa->snd_pcm_avail(device->pcm);
  while (left > 0) {
    const snd_pcm_uframes_t want =
        std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(left), device->period);
    const snd_pcm_sframes_t got = device->alsa->snd_pcm_readi(device->pcm, device->piece, want);
    if (got <= 0) return;
    left -= got;
    if (device->onFrames) device->onFrames(device->piece, static_cast<size_t>(got));
    std::lock_guard<std::mutex> hold(device->lock);
    Deliver(device, device->piece, static_cast<size_t>(got));
  }
}

void CaptureLoop(CaptureDevice* device) {
  const QuietAlsa quiet(device->alsa);
  std::unique_lock<std::mutex> hold(device->lock);
  bool pcmRunning = false;
  for (;;) {
    if (device->applied != device->request) {
      const unsigned request = device->request;
      const bool want = device->wantCapture && !device->closing;
      const bool drain = device->draining && !device->closing;
      hold.unlock();
      int err = 0;
      if (want) {
        err = StartPcm(device);
      } else if (pcmRunning) {
        if (drain) ReadWhatIsHeld(device);
        device->alsa->snd_pcm_drop(device->pcm);
      }
      hold.lock();
      pcmRunning = want && err == 0;
      device->startError = err;
      device->applied = request;
      device->changed.notify_all();
      continue;
    }
    if (device->closing) break;
    if (!pcmRunning) {
      device->changed.wait(hold);
      continue;
    }
    hold.unlock();
    const snd_pcm_sframes_t frames = WaitAndRead(device);
    if (frames > 0 && device->onFrames)
      device->onFrames(device->piece, static_cast<size_t>(frames));
    hold.lock();
    // A PCM that is gone (unplugged, or an error past recovery) delivers no
    // more; the device waits for stop or close.
    if (frames < 0) {
      pcmRunning = false;
      device->fault = ENODEV;
    }
    // Frames read while a stop was being asked for are sound before it: the
    // stop is acted on only after them.
    if (frames > 0 && !device->closing) Deliver(device, device->piece, static_cast<size_t>(frames));
  }
  const bool orphaned = device->abandoned;
  hold.unlock();
  if (pcmRunning) device->alsa->snd_pcm_drop(device->pcm);
  if (orphaned) Destroy(device);
}

void NotificationLoop(CaptureDevice* device) {
  std::unique_lock<std::mutex> hold(device->lock);
  for (;;) {
    device->changed.wait(hold, [device] { return device->full || device->closing; });
    if (device->closing) return;
    device->full = false;
    device->inHandler = true;
    hold.unlock();
    device->onBlock(device, device->buffer);
    hold.lock();
    device->inHandler = false;
    device->changed.notify_all();
  }
}

// Asks the capture thread to act on the current wantCapture/closing and
// waits until it has, or until it is found stuck. Called with the lock held.
// Returns false when the thread is stuck.
bool Request(CaptureDevice* device, std::unique_lock<std::mutex>& hold) {
  const unsigned request = ++device->request;
  device->changed.notify_all();
  Wake(device);
  if (device->captureStuck) return false;
  if (device->changed.wait_for(hold, std::chrono::milliseconds(kStuckMs),
                               [device, request] { return device->applied == request; }))
    return true;
  device->captureStuck = true;
  return false;
}

bool OnNotificationThread(CaptureDevice* device) {
  return std::this_thread::get_id() == device->notificationThreadId;
}

// The period asked for: the longest, up to a quarter second, that the block
// holds a whole number of. ALSA wakes the reader once a period has come, so
// a block that ends part-way through a period (four periods of 2,756 frames
// are one frame short of 11,025) waits for the rest of that period: a
// quarter second late, every block. A block with no such divisor down to
// half that length gets the quarter second: a few wake-ups too many would
// cost more than the wait.
snd_pcm_uframes_t PeriodFor(size_t blockBytes, unsigned rate) {
  const size_t longest = std::max<size_t>(1, rate / kLongestPeriodsPerSecond);
  const size_t fewest = (blockBytes + longest - 1) / longest;
  for (size_t periods = fewest; periods <= 2 * fewest; ++periods) {
    if (blockBytes % periods == 0) return blockBytes / periods;
  }
  return std::min(longest, blockBytes);
}

// U8 mono at rate, period-sized reads; ALSA may convert and resample. Sets
// *period (frames). Returns 0, or the cause when the PCM cannot take the
// format: the first failing call's (EINVAL mostly), or EINVAL for a rate or
// period that ALSA would not give.
int Configure(const Asound& a, snd_pcm_t* pcm, unsigned rate, size_t blockBytes,
              snd_pcm_uframes_t* period) {
  int cause = 0;
  const auto ok = [&cause](int result) {
    if (result < 0) cause = AsoundCause(result);
    return result >= 0;
  };
  // What snd_pcm_hw_params_alloca does, through the table.
  auto* hw = static_cast<snd_pcm_hw_params_t*>(alloca(a.snd_pcm_hw_params_sizeof()));
  std::memset(hw, 0, a.snd_pcm_hw_params_sizeof());
  unsigned actual = rate;
  unsigned bufferUs = kBufferTimeUs;
  snd_pcm_uframes_t periodFrames = PeriodFor(blockBytes, rate);
  const bool hardware =
      ok(a.snd_pcm_hw_params_any(pcm, hw)) &&
      ok(a.snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) &&
      ok(a.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) &&
      ok(a.snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_U8)) &&
      ok(a.snd_pcm_hw_params_set_channels(pcm, hw, 1)) &&
      ok(a.snd_pcm_hw_params_set_rate_near(pcm, hw, &actual, nullptr)) &&
      ok(actual == rate ? 0 : -EINVAL) &&
      ok(a.snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr)) &&
      ok(a.snd_pcm_hw_params_set_period_size_near(pcm, hw, &periodFrames, nullptr)) &&
      ok(a.snd_pcm_hw_params(pcm, hw)) &&
      ok(a.snd_pcm_hw_params_get_period_size(hw, period, nullptr)) &&
      ok(*period != 0 ? 0 : -EINVAL);
  if (!hardware) return cause;

  auto* sw = static_cast<snd_pcm_sw_params_t*>(alloca(a.snd_pcm_sw_params_sizeof()));
  std::memset(sw, 0, a.snd_pcm_sw_params_sizeof());
  const bool software = ok(a.snd_pcm_sw_params_current(pcm, sw)) &&
                        ok(a.snd_pcm_sw_params_set_avail_min(pcm, sw, *period)) &&
                        ok(a.snd_pcm_sw_params(pcm, sw));
  return software ? 0 : cause;
}

void Destroy(CaptureDevice* device) {
  if (device->pcm) {
    const QuietAlsa quiet(device->alsa);
    device->alsa->snd_pcm_close(device->pcm);
  }
  if (device->wakeRead >= 0) close(device->wakeRead);
  if (device->wakeWrite >= 0) close(device->wakeWrite);
  delete[] device->piece;
  delete[] device->holding.data;
  delete device;
}

// The parts of an open that can fail before any thread runs. Returns 0 or
// the cause.
int Prepare(CaptureDevice* device, const char* name, unsigned rate) {
  const QuietAlsa quiet(device->alsa);
  if (!name) name = std::getenv("AUDIODEV");
  if (!name || !*name) name = "default";
  if (const int err =
          device->alsa->snd_pcm_open(&device->pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
      err < 0) {
    device->pcm = nullptr;
    return AsoundCause(err);
  }
  if (const int cause =
          Configure(*device->alsa, device->pcm, rate, device->blockBytes, &device->period))
    return cause;
  device->napMs = std::max(1, static_cast<int>(device->period * 1000 / rate / 4));
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  device->wakeRead = fds[0];
  device->wakeWrite = fds[1];
  device->piece = new (std::nothrow) unsigned char[device->period];
  device->holding.capacity = static_cast<size_t>(rate) * kHoldingSeconds;
  device->holding.data = new (std::nothrow) unsigned char[device->holding.capacity];
  return device->piece && device->holding.data ? 0 : ENOMEM;
}

bool StartBlockedThreads(CaptureDevice* device);

// Starts both threads. Returns 0, or EAGAIN, with neither running, when one
// cannot start.
int StartThreads(CaptureDevice* device) {
  // The threads inherit the mask in place while they are made.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = StartBlockedThreads(device);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started ? 0 : EAGAIN;
}

bool StartBlockedThreads(CaptureDevice* device) {
  try {
    device->captureThread = std::thread(CaptureLoop, device);
  } catch (...) {
    return false;
  }
  try {
    std::lock_guard<std::mutex> hold(device->lock);
    device->notificationThread = std::thread(NotificationLoop, device);
    device->notificationThreadId = device->notificationThread.get_id();
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(device->lock);
      device->closing = true;
      device->changed.notify_all();
    }
    Wake(device);
    device->captureThread.join();
    return false;
  }
  return true;
}

}  // namespace

CaptureAlsaCounts CaptureAlsaCountsSinceLoad() {
  return {overrunsSinceLoad.load(), suspendsSinceLoad.load(), heldFramesSinceLoad.load(),
          lostFramesSinceLoad.load()};
}

CaptureOutcome CaptureOpen(const CaptureSettings& settings, CaptureDevice** device) {
  if (!settings.buffer || settings.blockBytes == 0 || !settings.onBlock || settings.rate == 0)
    return CaptureOutcome{CaptureResult::kOpenFailed, EINVAL};
  const Asound* alsa = LoadAsound();
  // The system has no libasound.so.2, or one without these functions.
  if (!alsa) return CaptureOutcome{CaptureResult::kOpenFailed, ELIBACC};
  auto* opened = new (std::nothrow) CaptureDevice;
  if (!opened) return CaptureOutcome{CaptureResult::kOpenFailed, ENOMEM};
  opened->alsa = alsa;
  opened->onBlock = settings.onBlock;
  opened->onFrames = settings.onFrames;
  opened->buffer = settings.buffer;
  opened->blockBytes = settings.blockBytes;
  int cause = Prepare(opened, settings.deviceName, settings.rate);
  if (cause == 0) cause = StartThreads(opened);
  if (cause != 0) {
    Destroy(opened);
    return CaptureOutcome{CaptureResult::kOpenFailed, cause};
  }
  *device = opened;
  return CaptureOutcome{CaptureResult::kOk, 0};
}

CaptureOutcome CaptureStart(CaptureDevice* device) {
  std::unique_lock<std::mutex> hold(device->lock);
  if (device->closing) return CaptureOutcome{CaptureResult::kQueueFailed, EINVAL};
  device->lent = true;
  device->filled = 0;
  if (device->wantCapture) return CaptureOutcome{CaptureResult::kOk, 0};
  device->wantCapture = true;
  // A capture thread that never answers is stuck inside ALSA.
  const int cause = !Request(device, hold)   ? ETIMEDOUT
                    : device->startError < 0 ? AsoundCause(device->startError)
                                             : 0;
  if (cause == 0) return CaptureOutcome{CaptureResult::kOk, 0};
  device->wantCapture = false;
  return CaptureOutcome{CaptureResult::kStartFailed, cause};
}

bool CaptureHandBack(CaptureDevice* device) {
  std::lock_guard<std::mutex> hold(device->lock);
  if (device->closing || !(device->wantCapture || device->draining)) return false;
  device->lent = true;
  device->filled = 0;
  DrainHolding(device);
  return true;
}

int CaptureStop(CaptureDevice* device) {
  std::unique_lock<std::mutex> hold(device->lock);
  if (device->closing) return device->fault;
  device->wantCapture = false;
  device->draining = true;
  // The capture thread reads what ALSA still holds; then every whole block
  // goes through the handler, until the buffer is lent again with less than
  // a block in it, or the handler keeps it.
  if (Request(device, hold)) {
    device->changed.wait(
        hold, [device] { return device->lent || (!device->full && !device->inHandler); });
  } else {
    device->fault = ENODEV;  // stuck inside ALSA: the device is as good as gone
  }
  device->draining = false;
  device->holding.start = 0;
  device->holding.size = 0;
  device->lent = false;
  device->full = false;
  return device->fault;
}

int CaptureLostError() {
  return ENODEV;
}

void CaptureClose(CaptureDevice* device) {
  bool abandon;
  {
    std::unique_lock<std::mutex> hold(device->lock);
    if (device->closing || OnNotificationThread(device)) return;  // it cannot join itself
    device->closing = true;
    device->wantCapture = false;
    device->lent = false;
    abandon = !Request(device, hold);
    device->abandoned = abandon;
    device->changed.notify_all();
  }
  device->notificationThread.join();
  if (abandon) {
    device->captureThread.detach();
    return;
  }
  device->captureThread.join();
  Destroy(device);
}

}  // namespace zaiff
