// What the reliability tests add to test_support.h: a watchdog that turns a
// hang into a failure naming what hung, and counts of what the process holds
// (descriptors, threads, heap) for leak checks before and after a soak.
#ifndef ZAIFF_TESTS_RELIABILITY_SUPPORT_H
#define ZAIFF_TESTS_RELIABILITY_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "aiff_model.h"
#include "test_support.h"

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

// A scratch directory and the scripted capture device, reset for each test;
// whatever recording a test leaves running is stopped at its end.
class ScriptedRecording : public zaiff_test::ScratchDir {
 protected:
  void SetUp() override;
  void TearDown() override;

  int32_t Start(const std::string& path);
  // Delivers seconds [first, first + count) of zaiff_model::Second and waits
  // until the recorder has had them.
  void Deliver(uint32_t first, uint32_t count);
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
// Bytes in use on the C heap as glibc counts them. Meaningless under a
// sanitizer, whose allocator replaces glibc's (and checks leaks itself).
size_t HeapInUse();
bool SanitizerAllocator();

}  // namespace zaiff_rel

#endif  // ZAIFF_TESTS_RELIABILITY_SUPPORT_H
