// SPDX-License-Identifier: MIT
#include "thread_pool.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

namespace zaiff {
namespace convert {
namespace {

// Reads from the system the facts a batch is planned by: how many CPUs this process may use,
// falling back from its affinity mask to the online count and then to 1, and what the directory is
// on and holds.
unsigned Cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace

bool RemembersAbsentNames(const std::string& directory) {
  struct statfs fs;
  // A file system that cannot be told is taken for one that remembers.
  if (statfs(directory.c_str(), &fs) != 0) return true;
  return fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

unsigned DefaultJobs() {
  return std::min(Cpus(), kMostDefaultJobs);
}

bool ListNames(const std::string& directory, std::unordered_set<std::string>* names) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) names->insert(entry->d_name);
  closedir(dir);
  return true;
}

}  // namespace convert
}  // namespace zaiff
