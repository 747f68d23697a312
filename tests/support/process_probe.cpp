// SPDX-License-Identifier: MIT
#include "process_probe.h"

#include <chrono>
#include <thread>
#include <dirent.h>
#include <malloc.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace zaiff_rel {
namespace {

// Bounds how long a test may hang, mounts a small file system, and measures what the process
// holds. Descriptors and threads are counted as directory entries under /proc/self, leaving out
// "." and ".."; a directory that cannot be opened counts as 0.
size_t CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  size_t count = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  closedir(d);
  return count;
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds deadline, std::string what) : what_(std::move(what)) {
  thread_ = std::thread([this, deadline] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the wait and after each wake, so neither an early finish nor
    // a spurious wake-up leads to the abort.
    if (!done_.wait_for(lock, deadline, [this] { return finished_; })) {
      std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what_.c_str(),
                   static_cast<long long>(deadline.count()));
      std::abort();
    }
  });
}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the waiter's
    // test and its sleep. The join then ends the thread before the members it uses are destroyed.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_one();
  thread_.join();
}

SmallTmpfs::SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
  if (geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = "size=" + size + ",mode=0700";
  if (mount("zaiff-small", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH takes the mount off the directory even while files on it are still open.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

// opendir's own descriptor is counted too, the same way every time.
size_t OpenDescriptors() {
  return CountEntries("/proc/self/fd");
}

size_t Threads() {
  return CountEntries("/proc/self/task");
}

size_t ThreadsOnceJoined(size_t expected) {
  // The kernel wakes a joiner before it removes the thread from
  // /proc/self/task, so a thread just joined may still be listed for a
  // moment; one that is really left stays listed.
  size_t count = Threads();
  // 200 rounds of 5 ms make the one-second limit; a count at or below expected returns at once.
  for (int i = 0; i < 200 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = Threads();
  }
  return count;
}

size_t HeapInUse() {
  // glibc counts blocks it maps separately in hblkhd, not in uordblks, so large allocations need
  // the sum.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// GCC announces sanitizers by macro, Clang through __has_feature, which is tested in a nested #if
// because other preprocessors may not parse it.
bool SanitizerAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace zaiff_rel
