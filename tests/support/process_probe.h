// SPDX-License-Identifier: MIT
// What tests of several kinds need beyond test_support.h, free of the
// library: a watchdog that turns a hang into a failure naming what hung, a
// small tmpfs to fill up, and counts of what the process holds (descriptors,
// threads, heap) for leak checks before and after a soak.
#ifndef ZAIFF_TESTS_SUPPORT_PROCESS_PROBE_H
#define ZAIFF_TESTS_SUPPORT_PROCESS_PROBE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace zaiff_rel {

// Ends the process with a message when it is not destroyed within the
// deadline, so a hang fails its test at once instead of at CTest's timeout.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds deadline, std::string what);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::string what_;
  std::thread thread_;
};

// A tmpfs of the given size (mount's "size=" option) mounted over dir for
// as long as it lives. Needs root; Mounted() says whether it worked and
// Why() why not, for GTEST_SKIP.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, const std::string& size);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// What the process holds right now.
size_t OpenDescriptors();
size_t Threads();
// Threads(), once threads joined just before have left the count (up to a
// second): what a process holds after joining down to expected threads.
size_t ThreadsOnceJoined(size_t expected);
// Bytes in use on the C heap as glibc counts them. Meaningless under a
// sanitizer, whose allocator replaces glibc's (and checks leaks itself).
size_t HeapInUse();
bool SanitizerAllocator();

}  // namespace zaiff_rel

#endif  // ZAIFF_TESTS_SUPPORT_PROCESS_PROBE_H
