// SPDX-License-Identifier: MIT
// What the recorder offers besides its two exports (AIFFRecorderStart and
// AIFFRecorderStop, declared in zorvaneaiff.h).
#ifndef ZAIFF_RECORDER_RECORDER_H
#define ZAIFF_RECORDER_RECORDER_H

#include <cstdint>

namespace zaiff {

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
