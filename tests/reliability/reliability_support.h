// Small helpers of the reliability tests: scratch directories, whole-file
// reads and writes, UTF-16 paths, and counts of what the process holds
// (descriptors, threads, heap) for leak checks.
#ifndef ZAIFF_TESTS_RELIABILITY_SUPPORT_H
#define ZAIFF_TESTS_RELIABILITY_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aiff_model.h"
#include "zorvaneaiff.h"

namespace zaiff_rel {

using zaiff_model::Bytes;

// A fresh directory, removed with everything in it when it goes.
class Scratch {
 public:
  explicit Scratch(const std::string& under = "");
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Entry names, sorted, without "." and "..".
  std::vector<std::string> Entries() const;

 private:
  std::string dir_;
};

bool WriteFileBytes(const std::string& path, const Bytes& bytes);
// The whole file, or an empty vector when it cannot be read.
Bytes ReadFileBytes(const std::string& path);
bool Exists(const std::string& path);

std::u16string U16(const std::string& ascii);
int32_t Convert(const std::string& source, const std::string& destination);

// Ends the process with a message when it is not destroyed within the
// deadline: a hang then fails its test at once, naming what hung, instead of
// waiting for CTest's timeout.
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

// What the process holds right now.
size_t OpenDescriptors();
size_t Threads();
// Bytes in use on the C heap; 0 when the allocator does not say (a
// sanitizer's allocator, which checks leaks itself at exit).
size_t HeapInUse();

// True when built with AddressSanitizer or ThreadSanitizer, whose own
// allocator hides the heap from HeapInUse.
bool SanitizerAllocator();

}  // namespace zaiff_rel

#endif  // ZAIFF_TESTS_RELIABILITY_SUPPORT_H
