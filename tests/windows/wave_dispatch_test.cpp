// The Windows wave-input layer against Wine's winmm: notifications come on
// the layer's own thread, in winmm's order, with the caller's instance data;
// the callback may re-queue its buffer there; once WaveInCloseDispatched
// returns nothing more arrives. Needs a capture device (run-wine-tests.sh
// runs it with its private PulseAudio server). Prints "ok"/"not ok" lines.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/wave_input.h"

namespace {

constexpr DWORD_PTR kInstance = 0x5a1f;
constexpr DWORD kBufferBytes = 1103;  // a tenth of a second
constexpr int kWantBuffers = 6;

struct Seen {
  UINT message;
  DWORD thread;
  DWORD_PTR instance;
};

CRITICAL_SECTION seenLock;
std::vector<Seen> seen;
WAVEHDR header;
char buffer[kBufferBytes];
volatile LONG dataCount = 0;
volatile LONG requeueFailures = 0;

void CALLBACK OnNotification(HWAVEIN device, UINT message, DWORD_PTR instance, DWORD_PTR,
                             DWORD_PTR) {
  EnterCriticalSection(&seenLock);
  seen.push_back(Seen{message, GetCurrentThreadId(), instance});
  LeaveCriticalSection(&seenLock);
  if (message != WIM_DATA) return;
  if (InterlockedIncrement(&dataCount) >= kWantBuffers) return;
  header.dwBytesRecorded = 0;
  if (waveInAddBuffer(device, &header, sizeof header) != MMSYSERR_NOERROR)
    InterlockedIncrement(&requeueFailures);
}

int failures = 0;

void Check(bool passed, const char* name, const std::string& why = std::string()) {
  std::printf(passed ? "ok %s\n" : "not ok %s: %s\n", name, why.c_str());
  if (!passed) ++failures;
}

MMRESULT Open(HWAVEIN* device, UINT id) {
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 11025, 11025, 1, 8, 0};
  return zaiff::WaveInOpenDispatched(device, id, &format,
                                     reinterpret_cast<DWORD_PTR>(&OnNotification), kInstance,
                                     CALLBACK_FUNCTION);
}

}  // namespace

int main() {
  InitializeCriticalSection(&seenLock);
  HWAVEIN device = nullptr;
  const MMRESULT bad = Open(&device, 4321);
  Check(bad != MMSYSERR_NOERROR, "an open of a device that does not exist fails");

  const MMRESULT opened = Open(&device, WAVE_MAPPER);
  Check(opened == MMSYSERR_NOERROR, "the default input opens after a failed open",
        std::to_string(opened));
  if (opened != MMSYSERR_NOERROR) return 1;
  HWAVEIN second = nullptr;
  Check(Open(&second, WAVE_MAPPER) == MMSYSERR_ALLOCATED, "a second open is refused");

  header.lpData = buffer;
  header.dwBufferLength = kBufferBytes;
  waveInPrepareHeader(device, &header, sizeof header);
  waveInAddBuffer(device, &header, sizeof header);
  waveInStart(device);
  for (int waited = 0; dataCount < kWantBuffers && waited < 5000; waited += 50) Sleep(50);
  waveInReset(device);
  waveInUnprepareHeader(device, &header, sizeof header);
  Check(zaiff::WaveInCloseDispatched(device) == MMSYSERR_NOERROR, "the device closes");

  EnterCriticalSection(&seenLock);
  const std::vector<Seen> atClose = seen;
  LeaveCriticalSection(&seenLock);
  Sleep(300);
  EnterCriticalSection(&seenLock);
  const size_t later = seen.size();
  LeaveCriticalSection(&seenLock);

  Check(dataCount >= kWantBuffers && requeueFailures == 0,
        "the callback re-queues its buffer from the layer's thread",
        std::to_string(dataCount) + " buffers, " + std::to_string(requeueFailures) +
            " failed re-queues");
  Check(!atClose.empty() && atClose.front().message == WIM_OPEN &&
            atClose.back().message == WIM_CLOSE,
        "open first, close last, all delivered by the time close returns");
  Check(later == atClose.size(), "nothing arrives after close",
        std::to_string(later - atClose.size()) + " more");
  bool oneThread = true, instance = true;
  for (const Seen& s : atClose) {
    oneThread = oneThread && s.thread == atClose.front().thread;
    instance = instance && s.instance == kInstance;
  }
  Check(oneThread && !atClose.empty() && atClose.front().thread != GetCurrentThreadId(),
        "every notification on one thread that is not the caller's");
  Check(instance, "the caller's instance data is passed on");
  return failures ? 1 : 0;
}
