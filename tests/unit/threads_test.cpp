// SPDX-License-Identifier: MIT
// Wave2Aiff shares nothing between calls, so conversions on many threads at
// once give exactly the files the same conversions give one after another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace zaiff_test {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 4;

class Threads : public ScratchDir {};

TEST_F(Threads, ParallelMatchSerial) {
  const uint32_t rates[] = {11025, 22050, 44100, 8000};
  for (int i = 0; i < kThreads; ++i) {
    // Sizes that straddle the streams' buffers differently on each thread.
    const size_t size = 70000 + 41113 * static_cast<size_t>(i);
    ASSERT_TRUE(WriteFileBytes(Path("in" + std::to_string(i) + ".wav"),
                               WavBytes(rates[i % 4], size, Ramp(size, static_cast<uint8_t>(i)))));
  }
  ASSERT_EQ(mkdir(Path("serial").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("parallel").c_str(), 0755), 0);
  std::vector<Bytes> serial;
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = std::to_string(i);
    ASSERT_EQ(Convert(Path("in" + name + ".wav"), Path("serial/" + name + ".aiff")), AIFF_OK);
    serial.push_back(ReadFileBytes(Path("serial/" + name + ".aiff")));
  }

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> waiting{kThreads};
    std::vector<int32_t> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const std::string name = std::to_string(i);
        // Start together so the conversions overlap.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        results[i] = Convert(Path("in" + name + ".wav"), Path("parallel/" + name + ".aiff"));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      const std::string name = std::to_string(i);
      EXPECT_EQ(results[i], AIFF_OK) << "thread " << i;
      EXPECT_EQ(ReadFileBytes(Path("parallel/" + name + ".aiff")), serial[i]) << "thread " << i;
    }
    EXPECT_EQ(Entries(Path("parallel")).size(), static_cast<size_t>(kThreads));
  }
}

// Many threads writing the same destination: every call succeeds and the
// path ends up holding one complete result, never a mixture.
TEST_F(Threads, OneDestOneWholeFile) {
  std::vector<Bytes> possible;
  for (int i = 0; i < kThreads; ++i) {
    const size_t size = 100000 + 1000 * static_cast<size_t>(i);
    ASSERT_TRUE(WriteFileBytes(Path("in" + std::to_string(i) + ".wav"),
                               WavBytes(11025, size, Bytes(size, static_cast<uint8_t>(i)))));
    possible.push_back(Concat(Bytes(54), Bytes(size, static_cast<uint8_t>(i ^ 0x80))));
  }
  std::vector<int32_t> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      results[i] = Convert(Path("in" + std::to_string(i) + ".wav"), Path("out.aiff"));
    });
  for (auto& t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], AIFF_OK) << "thread " << i;
  Bytes file = ReadFileBytes(Path("out.aiff"));
  ASSERT_GT(file.size(), 54u);
  std::fill(file.begin(), file.begin() + 54, 0);  // headers differ in the size fields only
  bool matched = false;
  for (const Bytes& p : possible) matched = matched || file == p;
  EXPECT_TRUE(matched) << "out.aiff is not any one thread's result";
  EXPECT_EQ(Entries().size(), static_cast<size_t>(kThreads) + 1) << "temporary files left over";
}

}  // namespace
}  // namespace zaiff_test
