// SPDX-License-Identifier: MIT
// Removing the complete files that SIGKILL leaves between a replacing
// write's link under its temporary name and its rename.
//
// It runs when a write is about to give a file a temporary name in a
// directory, as that is where such files are made; a write whose file goes
// straight to a free name makes none and looks for none. One pass of
// readdir over the directory, an fstatat and a kill(PID, 0) for each name
// that fits the pattern only, and only the first time the process writes
// there: a batch of replacements into one directory pays for one pass.
#include "io/stale_temps_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace zaiff {
namespace {

// The number written in name[from, to) as std::to_string writes it (no sign,
// no leading zero), or -1; at most ten digits.
long long Number(const char* name, size_t from, size_t to) {
  if (from >= to || to - from > 10 || (name[from] == '0' && to - from > 1)) return -1;
  long long value = 0;
  for (size_t i = from; i < to; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

// The PID in a name ".NAME.PID-N.tmp" with NAME not empty, or 0 for every
// other name.
pid_t TempNamePid(const char* name) {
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
  if (Number(name, serialStart, serialEnd) < 0 || serialStart < 1 || name[serialStart - 1] != '-')
    return 0;
  const size_t pidEnd = serialStart - 1;
  size_t pidStart = pidEnd;
  while (pidStart > 0 && name[pidStart - 1] >= '0' && name[pidStart - 1] <= '9') --pidStart;
  const long long pid = Number(name, pidStart, pidEnd);
  // NAME sits between the leading dot and the dot before PID.
  if (pid <= 0 || pid > INT_MAX || pidStart < 3 || name[pidStart - 1] != '.') return 0;
  return static_cast<pid_t>(pid);
}

bool IsDeadProcess(pid_t pid) {
  return pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
}

struct Visited {
  dev_t dev;
  ino_t ino;
  std::string path;
};

std::mutex visitedLock;
std::vector<Visited> visited;
// A host writing into ever new directories starts over past this many;
// looking through one again costs a pass, no harm.
constexpr size_t kVisitedMost = 64;

// True the first time the process asks about the directory at path (the
// same path to the same directory; a directory made anew under an old name
// counts as new only by its inode).
// Without memory to remember it, a directory is not looked through.
bool FirstVisit(const std::string& path, const struct stat& dir) try {
  std::lock_guard<std::mutex> hold(visitedLock);
  for (const Visited& v : visited) {
    if (v.dev == dir.st_dev && v.ino == dir.st_ino && v.path == path) return false;
  }
  if (visited.size() >= kVisitedMost) visited.clear();
  visited.push_back(Visited{dir.st_dev, dir.st_ino, path});
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

void RemoveFrom(DIR* listing) {
  const int fd = dirfd(listing);
  const uid_t owner = geteuid();
  while (const struct dirent* entry = readdir(listing)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const pid_t pid = TempNamePid(entry->d_name);
    struct stat st;
    if (pid == 0 || fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != owner || !IsDeadProcess(pid))
      continue;
    unlinkat(fd, entry->d_name, 0);
  }
}

}  // namespace

void RemoveStaleTemps(const std::string& dir) {
  const int saved = errno;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && FirstVisit(dir, st)) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing) {
      RemoveFrom(listing);
      closedir(listing);  // and with it fd
    } else if (fd >= 0) {
      close(fd);
    }
  }
  errno = saved;
}

}  // namespace zaiff
