// SPDX-License-Identifier: MIT
// Load and soak: many conversions at once with a recording beside them,
// repeated start and stop, and an hour of notifications. Each checks every
// byte it produced and, for the soaks, that the process holds no more
// descriptors, threads or heap afterwards than before.
//
// ZAIFF_SOAK_SCALE=N multiplies every count by N for a longer run (the CI
// run uses 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "aiff_model.h"
#include "reliability_support.h"
#include "scripted_capture.h"
#include "test_support.h"

namespace {

using zaiff_model::Bytes;
using zaiff_model::kSecondBytes;

uint32_t Scale() {
  const char* text = std::getenv("ZAIFF_SOAK_SCALE");
  const long scale = text ? std::strtol(text, nullptr, 10) : 1;
  return scale > 0 ? static_cast<uint32_t>(scale) : 1;
}

// Source i of the load test: its own rate, size and bytes, so that outputs
// swapped between threads or files would show.
Bytes SourceFile(uint32_t i) {
  static const uint32_t kRates[] = {11025, 22050, 44100, 8000, 48000};
  Bytes wav = zaiff_model::Pattern(44 + (i * 37) % 3000, i);
  const uint32_t rate = kRates[i % 5];
  const uint32_t size = static_cast<uint32_t>(wav.size() - 44);
  for (int b = 0; b < 4; ++b) {
    wav[24 + b] = static_cast<uint8_t>(rate >> (8 * b));
    wav[40 + b] = static_cast<uint8_t>(size >> (8 * b));
  }
  return wav;
}

class Soak : public zaiff_rel::ScriptedRecording {};

TEST_F(Soak, ConvertWhileRecording) {
  constexpr int kThreads = 16;
  const uint32_t files = 2000 * Scale();
  for (uint32_t i = 0; i < files; ++i)
    ASSERT_TRUE(zaiff_test::WriteFileBytes(Path(std::to_string(i) + ".wav"), SourceFile(i)));

  ASSERT_EQ(Start(Path("take.aiff")), AIFF_OK);
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> failures{0};
  std::atomic<bool> converting{true};
  // The recording is fed a second at a time for as long as the conversions run.
  std::atomic<uint32_t> delivered{0};
  std::thread device([&] {
    while (converting.load() || delivered.load() < 10) {
      const Bytes second = zaiff_model::Second(delivered.load());
      if (!zaiff_test::scripted::PostCapture(second.data(), second.size())) return;
      zaiff_test::scripted::WaitDelivered();
      delivered.fetch_add(1);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (uint32_t i = next.fetch_add(1); i < files; i = next.fetch_add(1)) {
        const std::string in = Path(std::to_string(i) + ".wav");
        const std::string out = Path(std::to_string(i) + ".aiff");
        if (zaiff_test::Convert(in, out) != AIFF_OK) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  converting.store(false);
  device.join();

  EXPECT_EQ(failures.load(), 0u);
  for (uint32_t i = 0; i < files; ++i) {
    const std::string out = Path(std::to_string(i) + ".aiff");
    ASSERT_EQ(zaiff_test::ReadFileBytes(out), zaiff_model::Converted(SourceFile(i))) << out;
  }
  const uint32_t seconds = delivered.load();
  EXPECT_EQ(AIFFRecorderStop(), seconds);
  EXPECT_EQ(zaiff_test::ReadFileBytes(Path("take.aiff")), zaiff_model::Recording(seconds));
  std::printf("%u files converted on %d threads beside a recording of %u seconds\n", files,
              kThreads, seconds);
}

struct Holdings {
  size_t descriptors, threads, heap;
};

Holdings Now() {
  return Holdings{zaiff_rel::OpenDescriptors(), zaiff_rel::Threads(), zaiff_rel::HeapInUse()};
}

// After the stops, which join every thread they started.
Holdings After(const Holdings& before) {
  Holdings after = Now();
  after.threads = zaiff_rel::ThreadsOnceJoined(before.threads);
  return after;
}

void ExpectNothingLeaked(const Holdings& before, const Holdings& after, uint32_t rounds,
                         const char* what) {
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  if (zaiff_rel::SanitizerAllocator()) {
    std::printf("heap not counted: the sanitizer's allocator checks leaks at exit\n");
  } else {
    // glibc counts the chunks parked in its per-thread caches as in use, so
    // the figure moves by a few KiB either way. A leak costs at least one
    // 32-byte chunk per round, which half of that allowance still catches.
    EXPECT_LT(after.heap, before.heap + 16 * size_t{rounds}) << "heap before " << before.heap;
  }
  std::printf("%u %s: descriptors %zu -> %zu, threads %zu -> %zu, heap %zu -> %zu bytes\n", rounds,
              what, before.descriptors, after.descriptors, before.threads, after.threads,
              before.heap, after.heap);
}

TEST_F(Soak, ThousandCyclesNoLeak) {
  const uint32_t cycles = 1000 * Scale();
  const std::string path = Path("take.aiff");
  auto cycle = [&](uint32_t i) {
    zaiff_test::scripted::Reset();  // the stand-in's call log would grow otherwise
    ASSERT_EQ(Start(path), AIFF_OK) << "cycle " << i;
    const uint32_t seconds = i % 3;
    Deliver(0, seconds);
    const Bytes part(kSecondBytes / 2, 0x80);
    ASSERT_TRUE(zaiff_test::scripted::PostCapture(part.data(), part.size()));
    zaiff_test::scripted::WaitDelivered();
    ASSERT_EQ(AIFFRecorderStop(), seconds) << "cycle " << i;
    if (i % 100 == 0) {
      ASSERT_EQ(zaiff_test::ReadFileBytes(path), zaiff_model::Recording(seconds)) << "cycle " << i;
    } else {
      ASSERT_EQ(zaiff_test::ReadFileBytes(path).size(), 54 + seconds * kSecondBytes)
          << "cycle " << i;
    }
  };
  // A few cycles of each shape first: they start what stays for the
  // process's life and let every container reach the size it keeps.
  constexpr uint32_t kWarmUp = 9;
  for (uint32_t i = 0; i < kWarmUp && !HasFatalFailure(); ++i) cycle(i);
  zaiff_test::scripted::Reset();
  const Holdings before = Now();
  for (uint32_t i = kWarmUp; i < kWarmUp + cycles && !HasFatalFailure(); ++i) cycle(i);
  zaiff_test::scripted::Reset();
  ExpectNothingLeaked(before, After(before), cycles, "start/stop cycles");
}

// An hour of sound is 3,600 one-second buffers; the stand-in delivers them
// as fast as the recorder takes them.
TEST_F(Soak, HourIsByteExact) {
  const uint32_t seconds = 3600 * Scale();
  const std::string path = Path("hour.aiff");
  // A first recording starts what stays for the process's life (a
  // sanitizer's background thread, for one), as in the cycles above.
  ASSERT_EQ(Start(path), AIFF_OK);
  Deliver(0, 1);
  ASSERT_EQ(AIFFRecorderStop(), 1u);
  zaiff_test::scripted::Reset();
  const Holdings before = Now();
  ASSERT_EQ(Start(path), AIFF_OK);
  for (uint32_t done = 0; done < seconds; done += 60) Deliver(done, std::min(60u, seconds - done));
  ASSERT_EQ(AIFFRecorderStop(), seconds);
  zaiff_test::scripted::Reset();
  ExpectNothingLeaked(before, After(before), seconds, "one-second notifications");

  const Bytes file = zaiff_test::ReadFileBytes(path);
  const Bytes header = zaiff_model::Header(seconds * 11025, seconds * 11025, 8, 11025);
  ASSERT_EQ(file.size(), 54 + size_t{seconds} * kSecondBytes);
  ASSERT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  for (uint32_t i = 0; i < seconds; ++i) {
    const Bytes second = zaiff_model::Second(i);
    const uint8_t* at = file.data() + 54 + size_t{i} * kSecondBytes;
    for (size_t j = 0; j < kSecondBytes; ++j) {
      if (at[j] != (second[j] ^ 0x80)) {
        FAIL() << "second " << i << " differs at byte " << j;
      }
    }
  }
}

}  // namespace
