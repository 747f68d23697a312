// SPDX-License-Identifier: MIT
// The winmm capture device against Wine's winmm: blocks reach the handler on
// the device's own thread, never winmm's open and close notifications nor
// the buffer handed back at stop; the handler may give its buffer back
// there; once CaptureStop returns no block begins, and once CaptureClose
// returns nothing more arrives. Needs a capture device (run-wine-tests.sh
// runs it with its private PulseAudio server). Prints "ok"/"not ok" lines.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace {

using zaiff::CaptureDevice;
using zaiff::CaptureResult;

constexpr size_t kBlockBytes = 1103;  // a tenth of a second
constexpr int kWantBlocks = 6;

unsigned char buffer[kBlockBytes];
CaptureDevice* openDevice = nullptr;
CRITICAL_SECTION seenLock;
std::vector<DWORD> blockThreads;  // the thread of each block
volatile LONG handBackFailures = 0;
volatile LONG foreignBlocks = 0;  // another device or another buffer

void OnBlock(CaptureDevice* device, unsigned char* block) {
  EnterCriticalSection(&seenLock);
  blockThreads.push_back(GetCurrentThreadId());
  LeaveCriticalSection(&seenLock);
  if (device != openDevice || block != buffer) InterlockedIncrement(&foreignBlocks);
  if (!zaiff::CaptureHandBack(device)) InterlockedIncrement(&handBackFailures);
}

size_t Blocks() {
  EnterCriticalSection(&seenLock);
  const size_t n = blockThreads.size();
  LeaveCriticalSection(&seenLock);
  return n;
}

int failures = 0;

void Check(bool passed, const char* name, const std::string& why = std::string()) {
  std::printf(passed ? "ok %s\n" : "not ok %s: %s\n", name, why.c_str());
  if (!passed) ++failures;
}

zaiff::CaptureOutcome Open(const char* name, CaptureDevice** device) {
  const zaiff::CaptureSettings settings{name, 11025, buffer, kBlockBytes, &OnBlock, nullptr};
  return zaiff::CaptureOpen(settings, device);
}

}  // namespace

int main() {
  InitializeCriticalSection(&seenLock);
  CaptureDevice* device = nullptr;
  // Each failed open says why, as the system's code.
  const zaiff::CaptureOutcome missing = Open("4321", &device);
  Check(missing.result == CaptureResult::kOpenFailed && missing.cause == ERROR_BAD_UNIT &&
            device == nullptr,
        "an open of a device that does not exist fails with ERROR_BAD_UNIT",
        std::to_string(missing.cause));
  const zaiff::CaptureOutcome unnamed = Open("default", &device);
  Check(unnamed.result == CaptureResult::kOpenFailed && unnamed.cause == ERROR_BAD_UNIT,
        "a name that is not a device number fails with ERROR_BAD_UNIT",
        std::to_string(unnamed.cause));

  const zaiff::CaptureOutcome opened = Open(nullptr, &device);
  Check(opened.result == CaptureResult::kOk && opened.cause == 0,
        "the default input opens after a failed open",
        std::to_string(static_cast<int>(opened.result)) + ", " + std::to_string(opened.cause));
  if (opened.result != CaptureResult::kOk) return 1;
  openDevice = device;
  CaptureDevice* second = nullptr;
  const zaiff::CaptureOutcome again = Open(nullptr, &second);
  Check(again.result == CaptureResult::kOpenFailed && again.cause == ERROR_BUSY,
        "a second open is refused with ERROR_BUSY", std::to_string(again.cause));

  Sleep(300);
  Check(Blocks() == 0, "nothing reaches the handler before start (winmm's open notification)",
        std::to_string(Blocks()) + " blocks");
  const zaiff::CaptureOutcome started = zaiff::CaptureStart(device);
  Check(started.result == CaptureResult::kOk, "capture starts",
        std::to_string(static_cast<int>(started.result)));
  for (int waited = 0; Blocks() < kWantBlocks && waited < 5000; waited += 50) Sleep(50);
  zaiff::CaptureStop(device);
  const size_t atStop = Blocks();
  Sleep(300);
  const size_t afterStop = Blocks();
  zaiff::CaptureClose(device);
  const size_t atClose = Blocks();
  Sleep(300);

  Check(atStop >= kWantBlocks && handBackFailures == 0,
        "the handler gives its buffer back from the device's thread",
        std::to_string(atStop) + " blocks, " + std::to_string(handBackFailures) +
            " failed hand-backs");
  Check(foreignBlocks == 0, "each block is the lent buffer of the open device");
  Check(afterStop == atStop && atClose == atStop,
        "no block after stop (neither the buffer handed back nor winmm's close notification)",
        std::to_string(atClose - atStop) + " more");
  Check(Blocks() == atClose, "nothing arrives after close");
  EnterCriticalSection(&seenLock);
  bool oneThread = !blockThreads.empty() && blockThreads.front() != GetCurrentThreadId();
  for (DWORD thread : blockThreads) oneThread = oneThread && thread == blockThreads.front();
  LeaveCriticalSection(&seenLock);
  Check(oneThread, "every block on one thread that is not the caller's");

  // The device can be opened again once closed.
  const zaiff::CaptureOutcome reopened = Open(nullptr, &device);
  Check(reopened.result == CaptureResult::kOk, "the default input opens again after close");
  if (reopened.result == CaptureResult::kOk) {
    zaiff::CaptureStop(device);
    zaiff::CaptureClose(device);
  }
  return failures ? 1 : 0;
}
