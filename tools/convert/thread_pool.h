// SPDX-License-Identifier: MIT
// The threads a batch is converted on, and the batch's choices that depend
// on the file system and the machine.
#ifndef ZAIFF_TOOLS_CONVERT_THREAD_POOL_H
#define ZAIFF_TOOLS_CONVERT_THREAD_POOL_H

#include <atomic>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zaiff {
namespace convert {

// Runs body(i) for each i below count, on up to jobs threads at once; each
// thread runs first() before it takes its first i.
template <typename First, typename Body>
void OnThreads(size_t count, unsigned jobs, const First& first, const Body& body) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    first();
    for (size_t i; (i = next.fetch_add(1)) < count;) body(i);
  };
  // Where no more threads can be had (RLIMIT_NPROC, a pids cgroup, a small
  // address space) the work is shared by those that started, down to this
  // one alone.
  std::vector<std::thread> threads;
  try {
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& t : threads) t.join();
}

// The batch's choices that depend on the file system and the machine, each
// measured by a row of bench/run.sh's batch tables (docs/performance.md
// gives the figures).
//
// Jobs: each new file takes the lock of the directory it is added to, so
// past a few threads they queue for it; by default one job per CPU but no
// more than this (the rows "zorvane-aiff convert (default -j)" against the
// batch floor on as many threads, on tmpfs and ext4).
constexpr unsigned kMostDefaultJobs = 6;
// More threads than this gain nothing on any file system.
constexpr unsigned kMaxJobs = 256;
// A batch this long lists its directory once instead of looking up each
// destination: the look-up of a name not there yet takes the directory's
// lock while other threads add their files, and waits for them (the batch
// rows, 5,000 files). Shorter batches look each destination up, so that a
// few files written into a large directory do not pay for reading all of
// it; where between the two the line lies was not measured.
constexpr size_t kListedBatch = 64;

// By default one job per CPU the process may run on, at most kMostDefaultJobs.
unsigned DefaultJobs();

// tmpfs and ramfs forget a name that was looked up and not found at once.
bool RemembersAbsentNames(const std::string& directory);

// The names in directory; false when it cannot be read.
bool ListNames(const std::string& directory, std::unordered_set<std::string>* names);

}  // namespace convert
}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERT_THREAD_POOL_H
