// Waveform-audio input over ALSA.
//
// How it works
// ------------
// Each open device has two threads of its own:
//
// - The capture thread owns the PCM. It waits in poll() on the PCM's
//   descriptors and a wake-up pipe (with a timeout as a safety net, never a
//   busy loop), reads at most one ALSA period at a time, and hands the
//   frames over under the device lock: into the buffer at the head of the
//   queue, or, while no buffer is queued, into a holding area of
//   kHoldingSeconds. A buffer queued later is filled from the holding area
//   first, so the sound of the moment when the application held the only
//   buffer reaches the next one: nothing is lost as long as a buffer comes
//   back within kHoldingSeconds (plus what ALSA's own ring holds). Overruns
//   and suspends are recovered from and counted.
// - The notification thread calls the application's callback, with no lock
//   held: WIM_OPEN first, WIM_DATA for each buffer the capture thread filled,
//   WIM_CLOSE last. The callback may queue buffers from inside itself. Since
//   the callback runs apart from the capture thread, a slow callback (a
//   disk that stalls) delays nothing but its own notifications.
//
// Start and reset are requests to the capture thread, which acknowledges
// them; the pipe wakes it at once, so reset is prompt even when the device
// has delivered nothing for a while. Reset hands every queued buffer back
// (WIM_DATA with the bytes recorded so far) and returns once those
// notifications have run, unless it is called from the callback itself.
// Close joins both threads.
//
// A capture thread that does not answer a request within kStuckMs is stuck
// inside ALSA: the pulse plugin deadlocks against its own client thread when
// the sound server dies while it holds part of a fragment. Reset and close
// then go on without it, so stop still returns; close leaves the device's
// memory to that thread, which frees it should it ever come back.
//
// WAVE_MAPPER (or device 0) opens the PCM named by AUDIODEV, else
// "default", for U8 mono at the format's rate, letting ALSA convert and
// resample when the hardware cannot.
// alsa-lib 1.2.8 declares snd_lib_error_set_local outside its C linkage
// block; the whole header is C, so it is included as such.
extern "C" {
#include <alsa/asoundlib.h>
}
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/wave_input.h"
#include "platform/wave_input_alsa.h"

namespace {

constexpr unsigned kHoldingSeconds = 2;
// ALSA's ring holds a second in four periods: the capture thread wakes four
// times a second (at 50 ms periods its wake-ups cost the recorder three
// times arecord's CPU time), and it may still be late by three periods.
constexpr unsigned kBufferTimeUs = 1000000;
constexpr unsigned kPeriodTimeUs = 250000;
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

struct HWAVEIN__ {
  snd_pcm_t* pcm = nullptr;
  zaiff::WaveInCallback callback = nullptr;
  DWORD_PTR instance = 0;
  snd_pcm_uframes_t period = 0;
  int napMs = 1;
  unsigned char* piece = nullptr;  // one period, capture thread only
  int wakeRead = -1;
  int wakeWrite = -1;

  std::mutex lock;
  std::condition_variable changed;  // every change below is announced here
  HoldingArea holding;
  LPWAVEHDR queueHead = nullptr;  // buffers to fill, oldest first
  LPWAVEHDR queueTail = nullptr;
  LPWAVEHDR doneHead = nullptr;  // buffers to hand back, oldest first
  LPWAVEHDR doneTail = nullptr;
  bool openPending = false;
  bool closePending = false;
  unsigned long long posted = 0;  // notifications made ready
  unsigned long long delivered = 0;
  bool wantCapture = false;  // between start and reset
  unsigned request = 0;      // bumped by start, reset and close
  unsigned applied = 0;      // the last request the capture thread acted on
  int startError = 0;
  bool closing = false;
  bool captureStuck = false;  // a request went unanswered for kStuckMs
  bool abandoned = false;     // closed without the capture thread, which frees the device

  std::thread captureThread;
  std::thread notificationThread;
  std::thread::id notificationThreadId;
};

namespace {

// The library logs nothing, and alsa-lib would print its complaints (an
// unknown PCM, a server that went away) on the host's stderr. A handler of
// this thread's only, so a host's own ALSA use keeps its messages.
void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, va_list) {}

struct QuietAlsa {
  snd_local_error_handler_t previous = snd_lib_error_set_local(IgnoreAlsaMessage);
  ~QuietAlsa() { snd_lib_error_set_local(previous); }
};

void Wake(HWAVEIN device) {
  const unsigned char byte = 1;
  // A full pipe already holds a wake-up.
  if (write(device->wakeWrite, &byte, 1) < 0) return;
}

void DrainWake(HWAVEIN device) {
  unsigned char bytes[64];
  while (read(device->wakeRead, bytes, sizeof bytes) > 0) {
  }
}

// Called with the lock held.
void HandBack(HWAVEIN device, LPWAVEHDR header) {
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  header->lpNext = nullptr;
  if (device->doneTail)
    device->doneTail->lpNext = header;
  else
    device->doneHead = header;
  device->doneTail = header;
  ++device->posted;
  device->changed.notify_all();
}

LPWAVEHDR PopQueued(HWAVEIN device) {
  LPWAVEHDR header = device->queueHead;
  device->queueHead = header->lpNext;
  if (!device->queueHead) device->queueTail = nullptr;
  return header;
}

// Fills queued buffers from the holding area. Called with the lock held.
void DrainHolding(HWAVEIN device) {
  while (device->holding.size > 0 && device->queueHead) {
    LPWAVEHDR header = device->queueHead;
    auto* at = reinterpret_cast<unsigned char*>(header->lpData) + header->dwBytesRecorded;
    header->dwBytesRecorded += static_cast<DWORD>(
        device->holding.Pop(at, header->dwBufferLength - header->dwBytesRecorded));
    if (header->dwBytesRecorded == header->dwBufferLength) HandBack(device, PopQueued(device));
  }
}

// Hands captured frames over, in order. Called with the lock held.
void Deliver(HWAVEIN device, const unsigned char* bytes, size_t count) {
  DrainHolding(device);
  while (count > 0 && device->queueHead) {
    LPWAVEHDR header = device->queueHead;
    const size_t n = std::min<size_t>(count, header->dwBufferLength - header->dwBytesRecorded);
    std::memcpy(header->lpData + header->dwBytesRecorded, bytes, n);
    header->dwBytesRecorded += static_cast<DWORD>(n);
    bytes += n;
    count -= n;
    if (header->dwBytesRecorded == header->dwBufferLength) HandBack(device, PopQueued(device));
  }
  if (count == 0) return;
  const size_t held = device->holding.Push(bytes, count);
  heldFramesSinceLoad += held;
  lostFramesSinceLoad += count - held;
}

int StartPcm(snd_pcm_t* pcm) {
  snd_pcm_drop(pcm);
  if (const int err = snd_pcm_prepare(pcm); err < 0) return err;
  return snd_pcm_start(pcm);
}

// Brings the PCM back after an overrun or a suspend. False when it cannot.
bool Recover(HWAVEIN device, int err) {
  if (err == -EPIPE) ++overrunsSinceLoad;
  if (err == -ESTRPIPE) {
    ++suspendsSinceLoad;
    if (snd_pcm_resume(device->pcm) == 0) return true;
    // Resume not supported or not yet possible: start afresh; if the device
    // is still asleep the next round comes back here.
    err = -EPIPE;
  }
  if (err != -EPIPE) return false;
  return StartPcm(device->pcm) == 0;
}

// Waits for the PCM or a wake-up, then reads at most one period. Returns
// the frames read (0 when none), or a negative error it cannot recover from.
snd_pcm_sframes_t WaitAndRead(HWAVEIN device) {
  pollfd fds[kMaxPollFds];
  fds[0] = {device->wakeRead, POLLIN, 0};
  int count = snd_pcm_poll_descriptors(device->pcm, fds + 1, kMaxPollFds - 1);
  if (count < 0) return count;
  if (poll(fds, static_cast<nfds_t>(count + 1), kPollTimeoutMs) < 0)
    return errno == EINTR ? 0 : -errno;
  if (fds[0].revents & POLLIN) DrainWake(device);
  // Plugins such as pulse keep their descriptor ready until asked.
  unsigned short revents = 0;
  if (const int err = snd_pcm_poll_descriptors_revents(device->pcm, fds + 1,
                                                       static_cast<unsigned>(count), &revents);
      err < 0)
    return err;

  snd_pcm_sframes_t avail = snd_pcm_avail_update(device->pcm);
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
  const snd_pcm_sframes_t got = snd_pcm_readi(device->pcm, device->piece, want);
  if (got == -EAGAIN) return 0;
  if (got < 0) return Recover(device, static_cast<int>(got)) ? 0 : got;
  return got;
}

void Destroy(HWAVEIN device);

void CaptureLoop(HWAVEIN device) {
  const QuietAlsa quiet;
  std::unique_lock<std::mutex> hold(device->lock);
  bool pcmRunning = false;
  for (;;) {
    if (device->applied != device->request) {
      const unsigned request = device->request;
      const bool want = device->wantCapture && !device->closing;
      hold.unlock();
      int err = 0;
      if (want)
        err = StartPcm(device->pcm);
      else if (pcmRunning)
        snd_pcm_drop(device->pcm);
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
    const unsigned request = device->request;
    hold.unlock();
    const snd_pcm_sframes_t frames = WaitAndRead(device);
    hold.lock();
    // A PCM that is gone (unplugged, or an error past recovery) delivers no
    // more; the device waits for reset or close.
    if (frames < 0) pcmRunning = false;
    if (frames > 0 && request == device->request)
      Deliver(device, device->piece, static_cast<size_t>(frames));
  }
  const bool orphaned = device->abandoned;
  hold.unlock();
  if (pcmRunning) snd_pcm_drop(device->pcm);
  if (orphaned) Destroy(device);
}

void NotificationLoop(HWAVEIN device) {
  std::unique_lock<std::mutex> hold(device->lock);
  for (;;) {
    UINT message;
    LPWAVEHDR header = nullptr;
    if (device->openPending) {
      device->openPending = false;
      message = WIM_OPEN;
    } else if (device->doneHead) {
      header = device->doneHead;
      device->doneHead = header->lpNext;
      if (!device->doneHead) device->doneTail = nullptr;
      header->lpNext = nullptr;
      message = WIM_DATA;
    } else if (device->closePending) {
      device->closePending = false;
      message = WIM_CLOSE;
    } else {
      device->changed.wait(hold);
      continue;
    }
    hold.unlock();
    if (device->callback)
      device->callback(device, message, device->instance, reinterpret_cast<DWORD_PTR>(header), 0);
    hold.lock();
    ++device->delivered;
    device->changed.notify_all();
    if (message == WIM_CLOSE) return;
  }
}

// Asks the capture thread to act on the current wantCapture/closing and
// waits until it has, or until it is found stuck. Called with the lock held.
// Returns false when the thread is stuck.
bool Request(HWAVEIN device, std::unique_lock<std::mutex>& hold) {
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

bool OnNotificationThread(HWAVEIN device) {
  return std::this_thread::get_id() == device->notificationThreadId;
}

// U8 mono at rate, period-sized reads; ALSA may convert and resample.
// Returns the period in frames, or 0 when the PCM cannot take the format.
snd_pcm_uframes_t Configure(snd_pcm_t* pcm, unsigned rate) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return 0;
  unsigned actual = rate;
  unsigned bufferUs = kBufferTimeUs;
  unsigned periodUs = kPeriodTimeUs;
  if (snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_U8) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0 ||
      snd_pcm_hw_params_set_rate_near(pcm, hw, &actual, nullptr) < 0 || actual != rate ||
      snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr) < 0 ||
      snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr) < 0 ||
      snd_pcm_hw_params(pcm, hw) < 0)
    return 0;
  snd_pcm_uframes_t period = 0;
  if (snd_pcm_hw_params_get_period_size(hw, &period, nullptr) < 0 || period == 0) return 0;

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) < 0 ||
      snd_pcm_sw_params_set_avail_min(pcm, sw, period) < 0 || snd_pcm_sw_params(pcm, sw) < 0)
    return 0;
  return period;
}

bool FormatSupported(const WAVEFORMATEX* format) {
  return format->wFormatTag == WAVE_FORMAT_PCM && format->nChannels == 1 &&
         format->wBitsPerSample == 8 && format->nBlockAlign == 1 && format->nSamplesPerSec > 0;
}

MMRESULT OpenError(int err) {
  if (err == -EBUSY) return MMSYSERR_ALLOCATED;
  if (err == -ENOMEM) return MMSYSERR_NOMEM;
  return MMSYSERR_BADDEVICEID;
}

void Destroy(HWAVEIN device) {
  const QuietAlsa quiet;
  if (device->pcm) snd_pcm_close(device->pcm);
  if (device->wakeRead >= 0) close(device->wakeRead);
  if (device->wakeWrite >= 0) close(device->wakeWrite);
  delete[] device->piece;
  delete[] device->holding.data;
  delete device;
}

// The parts of an open that can fail before any thread runs.
MMRESULT Prepare(HWAVEIN device, unsigned rate) {
  const QuietAlsa quiet;
  const char* name = std::getenv("AUDIODEV");
  if (!name || !*name) name = "default";
  if (const int err = snd_pcm_open(&device->pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
      err < 0) {
    device->pcm = nullptr;
    return OpenError(err);
  }
  device->period = Configure(device->pcm, rate);
  if (device->period == 0) return WAVERR_BADFORMAT;
  device->napMs = std::max(1, static_cast<int>(device->period * 1000 / rate / 4));
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return MMSYSERR_ERROR;
  device->wakeRead = fds[0];
  device->wakeWrite = fds[1];
  device->piece = new (std::nothrow) unsigned char[device->period];
  device->holding.capacity = static_cast<size_t>(rate) * kHoldingSeconds;
  device->holding.data = new (std::nothrow) unsigned char[device->holding.capacity];
  if (!device->piece || !device->holding.data) return MMSYSERR_NOMEM;
  return MMSYSERR_NOERROR;
}

bool ValidHeader(LPWAVEHDR header, UINT size) {
  return header && size >= sizeof(WAVEHDR) && header->lpData && header->dwBufferLength > 0;
}

}  // namespace

namespace zaiff {

WaveInAlsaCounts WaveInAlsaCountsSinceLoad() {
  return {overrunsSinceLoad.load(), suspendsSinceLoad.load(), heldFramesSinceLoad.load(),
          lostFramesSinceLoad.load()};
}

}  // namespace zaiff

MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  if (!phwi || !pwfx) return MMSYSERR_INVALPARAM;
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  const DWORD kind = fdwOpen & CALLBACK_TYPEMASK;
  if (kind != CALLBACK_FUNCTION && kind != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  if (!FormatSupported(pwfx)) return WAVERR_BADFORMAT;

  auto* device = new (std::nothrow) HWAVEIN__;
  if (!device) return MMSYSERR_NOMEM;
  if (const MMRESULT result = Prepare(device, pwfx->nSamplesPerSec); result != MMSYSERR_NOERROR) {
    Destroy(device);
    return result;
  }
  device->callback =
      kind == CALLBACK_FUNCTION ? reinterpret_cast<zaiff::WaveInCallback>(dwCallback) : nullptr;
  device->instance = dwInstance;
  device->openPending = true;
  device->posted = 1;
  try {
    device->captureThread = std::thread(CaptureLoop, device);
  } catch (...) {
    Destroy(device);
    return MMSYSERR_NOMEM;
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
    Destroy(device);
    return MMSYSERR_NOMEM;
  }
  *phwi = device;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  if (!hwi) return MMSYSERR_INVALHANDLE;
  if (!ValidHeader(pwh, cbwh)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> hold(hwi->lock);
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  if (!hwi) return MMSYSERR_INVALHANDLE;
  if (!ValidHeader(pwh, cbwh)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> hold(hwi->lock);
  if (hwi->closing) return MMSYSERR_INVALHANDLE;
  if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  pwh->dwBytesRecorded = 0;
  pwh->lpNext = nullptr;
  if (hwi->queueTail)
    hwi->queueTail->lpNext = pwh;
  else
    hwi->queueHead = pwh;
  hwi->queueTail = pwh;
  DrainHolding(hwi);
  return MMSYSERR_NOERROR;
}

MMRESULT waveInStart(HWAVEIN hwi) {
  if (!hwi) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> hold(hwi->lock);
  if (hwi->closing) return MMSYSERR_INVALHANDLE;
  if (hwi->wantCapture) return MMSYSERR_NOERROR;
  hwi->wantCapture = true;
  if (Request(hwi, hold) && hwi->startError == 0) return MMSYSERR_NOERROR;
  hwi->wantCapture = false;
  return MMSYSERR_ERROR;
}

MMRESULT waveInReset(HWAVEIN hwi) {
  if (!hwi) return MMSYSERR_INVALHANDLE;
  std::unique_lock<std::mutex> hold(hwi->lock);
  if (hwi->closing) return MMSYSERR_INVALHANDLE;
  hwi->wantCapture = false;
  Request(hwi, hold);
  hwi->holding.start = 0;
  hwi->holding.size = 0;
  while (hwi->queueHead) HandBack(hwi, PopQueued(hwi));
  if (!OnNotificationThread(hwi)) {
    const unsigned long long target = hwi->posted;
    hwi->changed.wait(hold, [hwi, target] { return hwi->delivered >= target; });
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh) {
  if (!hwi) return MMSYSERR_INVALHANDLE;
  if (!ValidHeader(pwh, cbwh)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> hold(hwi->lock);
  if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveInClose(HWAVEIN hwi) {
  if (!hwi) return MMSYSERR_INVALHANDLE;
  bool abandon;
  {
    std::unique_lock<std::mutex> hold(hwi->lock);
    if (hwi->closing) return MMSYSERR_INVALHANDLE;
    if (hwi->queueHead) return WAVERR_STILLPLAYING;
    if (OnNotificationThread(hwi)) return MMSYSERR_ERROR;  // it cannot join itself
    hwi->closing = true;
    hwi->wantCapture = false;
    abandon = !Request(hwi, hold);
    hwi->abandoned = abandon;
    hwi->closePending = true;
    ++hwi->posted;
    hwi->changed.notify_all();
  }
  hwi->notificationThread.join();
  if (abandon) {
    hwi->captureThread.detach();
    return MMSYSERR_NOERROR;
  }
  hwi->captureThread.join();
  Destroy(hwi);
  return MMSYSERR_NOERROR;
}
