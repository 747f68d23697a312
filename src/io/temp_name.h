// SPDX-License-Identifier: MIT
// The names a replacing write gives the file it writes beside its
// destination: ".NAME.PID-N.tmp", NAME the destination's own name, PID the
// writer's process, N the attempt, 0 to 7. A file left under such a name by
// a process that died is what cleanup looks for, so the pattern is fixed.
// Both operating-system layers build and claim the names through this
// header; only where the name goes and how a file takes it differ.
#ifndef ZAIFF_IO_TEMP_NAME_H
#define ZAIFF_IO_TEMP_NAME_H

#include <string>

namespace zaiff {

// How many names are tried before the write gives up.
constexpr int kTempNameAttempts = 8;

// ".PID-N.tmp", the part after NAME, in the string type of the layer's paths.
template <typename String>
String TempNameSuffix(unsigned long pid, int attempt) {
  const std::string ascii = "." + std::to_string(pid) + "-" + std::to_string(attempt) + ".tmp";
  return String(ascii.begin(), ascii.end());
}

// What one attempt at a name came to.
enum class NameClaim {
  kClaimed,  // the file has the name now
  kTaken,    // another file has it: the next name is tried
  kFailed,   // the system refused for another reason, left in its error code
};

// Calls claim(attempt) for attempt 0, 1, ... until a name is claimed or an
// attempt fails for a reason other than the name being taken. False when no
// name was claimed; the system's error code then says why (that the last
// name was taken, after eight attempts).
template <typename Claim>
bool ClaimTempName(Claim claim) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const NameClaim result = claim(attempt);
    if (result != NameClaim::kTaken) return result == NameClaim::kClaimed;
  }
  return false;
}

}  // namespace zaiff

#endif  // ZAIFF_IO_TEMP_NAME_H
