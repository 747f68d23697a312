// SPDX-License-Identifier: MIT
// The name a replacing write gives the file it writes beside its
// destination: ".NAME.PID-N.tmp", NAME the destination's own name, PID the
// writer's process, N a number no other write of the process has used. A
// file left under such a name by a process that died is what cleanup looks
// for, so the pattern is fixed; this header builds it and reads it back.
//
// The file goes beside the file that is replaced: for a destination that is
// a symbolic link, beside the file the link finally leads to (the link
// itself is kept), so TempNameDirectory is asked with that path.
#ifndef ZAIFF_FILEFACTS_TEMP_NAME_H
#define ZAIFF_FILEFACTS_TEMP_NAME_H

#include <cstddef>
#include <cstring>
#include <string>

#include "filefacts/path_parts.h"

namespace zaiff {

// The longest name a directory entry may have, in bytes (and in UTF-16
// units on Windows).
constexpr size_t kLongestName = 255;

// ".PID-N.tmp", the part after NAME, in the string type of the layer's paths.
template <typename String>
String TempNameSuffix(unsigned long pid, unsigned long serial) {
  const std::string ascii = "." + std::to_string(pid) + "-" + std::to_string(serial) + ".tmp";
  return String(ascii.begin(), ascii.end());
}

// The temporary's full path for the UTF-8 (or raw byte) path of the file it
// will replace. NAME keeps as much of the destination's name as fits beside
// the dot and the suffix, cut at a character boundary, so any name that can
// be a destination has a temporary beside it.
inline std::string TempNameBeside(const std::string& target, unsigned long pid,
                                  unsigned long serial) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string suffix = TempNameSuffix<std::string>(pid, serial);
  const size_t room = kLongestName - 1 - suffix.size();
  if (base.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return dir + "." + base + suffix;
}

// The directory the temporary for finalPath, the file to be replaced, is in.
inline std::string TempNameDirectory(const std::string& finalPath) {
  return DirectoryOf(finalPath);
}

// Told, on the converting thread, just before a conversion gives its new
// file a temporary name in directory (its native name): the name is
// removed again by the conversion itself, unless the process is killed
// first. A caller that cleans up after fatal signals watches such
// directories from then on; one that leaves nothing else to clean up has
// nothing to do for a conversion that never calls it, as most never do
// (an unnamed file is linked to a free name at once). POSIX systems only.
using NamedTemporaryWatch = void (*)(const char* directory);

// True when name (a directory entry, no slash) is a temporary of the process
// whose PID is spelled by the pidLength digits at pid: ".NAME.PID-N.tmp" for
// any NAME of one character or more and any N. Allocates nothing and calls
// only strlen and memcmp, so a signal handler may use it.
inline bool IsTempNameOf(const char* name, const char* pid, size_t pidLength) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t length = std::strlen(name);
  constexpr char kSuffix[] = ".tmp";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  if (length < 1 + kSuffixLength || name[0] != '.') return false;
  if (std::memcmp(name + length - kSuffixLength, kSuffix, kSuffixLength) != 0) return false;
  size_t at = length - kSuffixLength;
  const size_t digitsEnd = at;
  while (at > 0 && isDigit(name[at - 1])) --at;
  if (at == digitsEnd || at == 0 || name[at - 1] != '-') return false;
  --at;
  if (at < pidLength + 1 || std::memcmp(name + at - pidLength, pid, pidLength) != 0) return false;
  at -= pidLength;
  // The dot before the PID, after a name of at least one character.
  return at >= 3 && name[at - 1] == '.';
}

// The number written in name[from, to) as std::to_string writes it (no sign,
// no leading zero), or -1; at most ten digits.
inline long long TempNameNumber(const char* name, size_t from, size_t to) {
  if (from >= to || to - from > 10 || (name[from] == '0' && to - from > 1)) return -1;
  long long value = 0;
  for (size_t i = from; i < to; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

// The largest PID a name can carry: the system's pid_t is 32 bits.
constexpr long long kLargestPid = 2147483647;

// The PID in a name ".NAME.PID-N.tmp" with NAME not empty, or 0 for every
// other name.
inline long TempNamePid(const char* name) {
  constexpr char kTail[] = ".tmp";
  constexpr size_t kTailBytes = sizeof kTail - 1;
  const size_t length = std::strlen(name);
  if (length < 3 + kTailBytes || name[0] != '.' ||
      std::memcmp(name + length - kTailBytes, kTail, kTailBytes) != 0)
    return 0;
  const size_t serialEnd = length - kTailBytes;
  size_t serialStart = serialEnd;
  while (serialStart > 0 && name[serialStart - 1] >= '0' && name[serialStart - 1] <= '9')
    --serialStart;
  if (TempNameNumber(name, serialStart, serialEnd) < 0 || serialStart < 1 ||
      name[serialStart - 1] != '-')
    return 0;
  const size_t pidEnd = serialStart - 1;
  size_t pidStart = pidEnd;
  while (pidStart > 0 && name[pidStart - 1] >= '0' && name[pidStart - 1] <= '9') --pidStart;
  const long long pid = TempNameNumber(name, pidStart, pidEnd);
  // NAME sits between the leading dot and the dot before PID.
  if (pid <= 0 || pid > kLargestPid || pidStart < 3 || name[pidStart - 1] != '.') return 0;
  return static_cast<long>(pid);
}

}  // namespace zaiff

#endif  // ZAIFF_FILEFACTS_TEMP_NAME_H
