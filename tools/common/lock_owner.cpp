// SPDX-License-Identifier: MIT
#include "lock_owner.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zaiff {
namespace {

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// fdinfo's lock lines read "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:123 0 EOF":
// the file is MAJOR:MINOR:INODE, the range its start and end.
bool ListsWholeFileWriteLock(const std::string& fdinfo, const std::string& file) {
  // stdio, not a C++ stream: one stream here would link the C++ locales,
  // whose set-up every run of the command would pay at start.
  std::FILE* in = std::fopen(fdinfo.c_str(), "re");
  if (!in) return false;
  const std::string tail = " " + file + " 0 EOF";
  char* line = nullptr;
  size_t room = 0;
  bool found = false;
  while (!found && getline(&line, &room, in) > 0) {
    found = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " WRITE ") &&
            std::strstr(line, tail.c_str());
  }
  std::free(line);
  std::fclose(in);
  return found;
}

bool HoldsLock(const char* pid, const std::string& file) {
  const std::string directory = std::string("/proc/") + pid + "/fdinfo";
  DIR* fds = opendir(directory.c_str());
  if (!fds) return false;
  bool holds = false;
  while (!holds) {
    const dirent* entry = readdir(fds);
    if (!entry) break;
    holds =
        IsNumber(entry->d_name) && ListsWholeFileWriteLock(directory + "/" + entry->d_name, file);
  }
  closedir(fds);
  return holds;
}

}  // namespace

pid_t WholeFileWriteLockOwner(dev_t device, ino_t inode) {
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(device), minor(device),
                static_cast<unsigned long>(inode));
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t owner = 0;
  while (owner == 0) {
    const dirent* entry = readdir(proc);
    if (!entry) break;
    if (IsNumber(entry->d_name) && HoldsLock(entry->d_name, file)) {
      owner = static_cast<pid_t>(std::atol(entry->d_name));
    }
  }
  closedir(proc);
  return owner;
}

}  // namespace zaiff
