// SPDX-License-Identifier: MIT
// How a replacing write claims a temporary name (filefacts/temp_name.h):
// N is drawn for the whole process, and the next is tried while a name is
// taken. Both operating-system layers claim their names through this
// header; only where the name goes and how a file takes it differ.
#ifndef ZAIFF_IO_TEMP_NAME_CLAIM_H
#define ZAIFF_IO_TEMP_NAME_CLAIM_H

#include <atomic>

namespace zaiff {

// How many names one write tries before it gives up. Within the process no
// two writes ever draw the same N, so a name is taken only by a file another
// process left (a killed one whose PID came round again, or one planted);
// the cap only ends a loop over a directory that refuses every name.
constexpr unsigned long kTempNameAttempts = 1UL << 16;

// The next N: counted for the whole process, so threads replacing one file
// at once never meet on a name.
inline std::atomic<unsigned long> tempNameSerial{0};

// Calls claim(N) with a fresh N each time until a name is claimed or an
// attempt fails for a reason other than the name being taken. claim returns
// its cause: 0 when the file has the name now, taken when another file has
// it (the next name is tried), any other code when the system refused.
// Returns 0, or the cause of the last attempt.
template <typename Claim>
int ClaimTempName(int taken, Claim claim) {
  int cause = taken;
  for (unsigned long attempt = 0; attempt < kTempNameAttempts && cause == taken; ++attempt) {
    cause = claim(tempNameSerial.fetch_add(1, std::memory_order_relaxed));
  }
  return cause;
}

}  // namespace zaiff

#endif  // ZAIFF_IO_TEMP_NAME_CLAIM_H
