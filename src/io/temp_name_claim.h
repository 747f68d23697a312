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

// What one attempt at a name came to.
enum class NameClaim {
  kClaimed,  // the file has the name now
  kTaken,    // another file has it: the next name is tried
  kFailed,   // the system refused for another reason, left in its error code
};

// Calls claim(N) with a fresh N each time until a name is claimed or an
// attempt fails for a reason other than the name being taken. False when no
// name was claimed; the system's error code then says why.
template <typename Claim>
bool ClaimTempName(Claim claim) {
  for (unsigned long attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const NameClaim result = claim(tempNameSerial.fetch_add(1, std::memory_order_relaxed));
    if (result != NameClaim::kTaken) return result == NameClaim::kClaimed;
  }
  return false;
}

}  // namespace zaiff

#endif  // ZAIFF_IO_TEMP_NAME_CLAIM_H
