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

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "filefacts/temp_name.h"

namespace zaiff {
namespace {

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
    const pid_t pid = static_cast<pid_t>(TempNamePid(entry->d_name));
    struct stat st;
    if (pid == 0 || fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != owner || !IsDeadProcess(pid))
      continue;
    unlinkat(fd, entry->d_name, 0);
  }
}

}  // namespace

void RemoveStaleTemps(const std::string& dir) {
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
}

}  // namespace zaiff
