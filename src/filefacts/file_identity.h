// SPDX-License-Identifier: MIT
// What makes a file the one it is, whatever names or descriptors lead to
// it: its device (a volume, on Windows) and its number there. A conversion
// takes its source's once, from whatever it came through, so that a
// destination that is that file is refused however it is spelled.
#ifndef ZAIFF_FILEFACTS_FILE_IDENTITY_H
#define ZAIFF_FILEFACTS_FILE_IDENTITY_H

#include <cstdint>

namespace zaiff {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t number = 0;
  bool known = false;  // false: no file to compare with (none given, or none could be told)
};

// Two identities name one file only when both are known.
constexpr bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.number == b.number;
}

}  // namespace zaiff

#endif  // ZAIFF_FILEFACTS_FILE_IDENTITY_H
