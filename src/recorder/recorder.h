// SPDX-License-Identifier: MIT
// What the recorder offers besides its two exports (AIFFRecorderStart and
// AIFFRecorderStop, declared in zorvaneaiff.h): a start that takes its
// device and a cancel flag as arguments, and the library frame's hooks.
#ifndef ZAIFF_RECORDER_RECORDER_H
#define ZAIFF_RECORDER_RECORDER_H

#include <csignal>
#include <cstdint>

#include "zorvaneaiff.h"

namespace zaiff {

// What a start records from beyond its file, which the export leaves to the
// defaults: for a caller inside this project (the command-line tool).
struct AIFFRecorderRequest {
  // The capture device as the system names it (capture/capture.h); nullptr
  // for the default input ($AUDIODEV, else ALSA's "default", on Linux).
  const char* deviceName;
  // Raised (non-zero) by the caller, from a signal handler if need be, to
  // call the start off. It is looked at before the file is opened, and
  // before and after the placeholder's write, up to the last step that can
  // still be undone: a start called off undoes itself as a failed one does,
  // leaving the file as it was (or no file). nullptr: never called off.
  const volatile std::sig_atomic_t* cancel;
};

// The result of a start called off by its request's cancel flag; never a
// result of the export.
constexpr int32_t kAIFFRecorderCalledOff = -1;

// What a start came to: its result code, and the system's cause of a
// failure, the file's or the capture device's (errno's value; the last
// error on Windows), 0 where there is none.
struct AIFFRecorderStarted {
  int32_t result;
  int cause;
};

// AIFFRecorderStart, with the device and the cancel flag of the request,
// and the cause as a value: errno is left alone. The export is this with
// neither.
AIFFRecorderStarted AIFFRecorderStartWith(const AIFFWChar* destinationPath,
                                          const AIFFRecorderRequest& request);

// For a level meter: the loudest sample the device has read since the last
// call, as the magnitude of the signed sample the file holds (0..128), or -1
// when it has read none since. Sound reaches it as the device reads it, a
// fraction of a second at a time, while the file grows only by whole
// seconds. A start forgets what an earlier recording left. Any thread.
int AIFFRecorderTakePeak();

// Ends a recording still running when the library is unloaded or the
// process exits, keeping the recorded seconds as a stop would.
void AIFFRecorderAtUnload();

// In the child of a fork: forgets the parent's recording, which only the
// parent finishes, and closes the child's copy of its file descriptor.
void AIFFRecorderForgetInChild();

#if defined(ZAIFF_TEST_SEAMS)
// For tests only; the shipped library has none of these.
uint32_t AIFFRecorderTestBlockCount();  // blockCount: the seconds appended since start
// Counts seconds as appended that are not in the file, so that a test can
// reach the most a header can count without writing 4 GiB.
void AIFFRecorderTestSetBlockCount(uint32_t seconds);
void AIFFRecorderTestRaiseStopping();  // the first step of stop, alone
#endif

}  // namespace zaiff

#endif  // ZAIFF_RECORDER_RECORDER_H
