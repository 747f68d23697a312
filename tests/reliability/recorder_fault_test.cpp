// SPDX-License-Identifier: MIT
// The recorder when the disk fills up: through the stream layer's write seam
// at every offset that matters, and for real on a small tmpfs. Whatever the
// moment, stop must leave a file whose header counts exactly the whole
// seconds it holds, each of them intact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "aiff_model.h"
#include "io/file_stream.h"
#include "reliability_support.h"
#include "scripted_capture.h"
#include "test_support.h"

namespace {

using zaiff_model::Bytes;
using zaiff_model::kAiffHeaderBytes;
using zaiff_model::kSecondBytes;

// The whole seconds of a recording cut off after `bytes` bytes of its file.
uint32_t WholeSecondsWithin(size_t bytes, uint32_t delivered) {
  if (bytes < kAiffHeaderBytes) return 0;
  return std::min<uint32_t>(delivered,
                            static_cast<uint32_t>((bytes - kAiffHeaderBytes) / kSecondBytes));
}

class DiskFull : public zaiff_rel::ScriptedRecording {
 protected:
  // The finished file: the header for `seconds` whole seconds and those
  // seconds, nothing more: part of a second that got onto the disk before
  // it filled is cut off at stop.
  void ExpectFinished(const std::string& path, uint32_t seconds, const std::string& what) {
    const Bytes file = zaiff_test::ReadFileBytes(path);
    const Bytes expected = zaiff_model::Recording(seconds);
    ASSERT_EQ(file.size(), expected.size()) << what;
    EXPECT_TRUE(file == expected) << what << ": the header or the seconds it counts differ";
  }
};

constexpr uint32_t kDelivered = 4;

TEST_F(DiskFull, EveryOffsetWholeSecs) {
  const size_t full = kAiffHeaderBytes + kDelivered * kSecondBytes;
  std::vector<size_t> budgets = {0, 1, 53};
  for (size_t second = 0; second <= kDelivered; ++second) {
    const size_t edge = kAiffHeaderBytes + second * kSecondBytes;
    for (size_t b : {edge - 1, edge, edge + 1, edge + 4096, edge + 5000}) {
      if (b < full) budgets.push_back(b);
    }
  }
  for (size_t b = 0; b < full; b += 997) budgets.push_back(b);
  std::sort(budgets.begin(), budgets.end());
  budgets.erase(std::unique(budgets.begin(), budgets.end()), budgets.end());

  for (size_t budget : budgets) {
    const std::string what = "disk full after " + std::to_string(budget) + " bytes";
    const std::string path = Path("take.aiff");
    unlink(path.c_str());
    zaiff_test::scripted::Reset();
    zaiff_rel::LimitWrites(budget);
    const int32_t started = Start(path);
    if (budget < kAiffHeaderBytes) {
      // Not even the placeholder fits: nothing to record into, and the
      // file the start made goes again.
      EXPECT_EQ(started, AIFF_ERR_DEST) << what;
      EXPECT_FALSE(zaiff_test::scripted::DeviceOpen()) << what;
      EXPECT_FALSE(zaiff_test::Exists(path)) << what;
      EXPECT_EQ(AIFFRecorderStop(), 0u) << what;
      continue;
    }
    ASSERT_EQ(started, AIFF_OK) << what;
    Deliver(0, kDelivered);
    // The final header goes over bytes already on the disk, which a full
    // disk still lets through.
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    const uint32_t seconds = WholeSecondsWithin(budget, kDelivered);
    EXPECT_EQ(AIFFRecorderStop(), seconds) << what;
    EXPECT_FALSE(zaiff_test::scripted::DeviceOpen()) << what;
    ExpectFinished(path, seconds, what);
    if (HasFailure()) return;
  }
  // With room for everything, nothing is lost.
  zaiff_test::scripted::Reset();
  ASSERT_EQ(Start(Path("take.aiff")), AIFF_OK);
  Deliver(0, kDelivered);
  EXPECT_EQ(AIFFRecorderStop(), kDelivered);
  EXPECT_EQ(zaiff_test::ReadFileBytes(Path("take.aiff")), zaiff_model::Recording(kDelivered));
}

// A real filesystem of 64 KiB fills up some five seconds in.
TEST_F(DiskFull, OnASmallTmpfs) {
  const std::string mountPoint = Path("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  zaiff_rel::SmallTmpfs tmpfs(mountPoint, "64k");
  if (!tmpfs.Mounted()) GTEST_SKIP() << tmpfs.Why();
  const std::string path = mountPoint + "/take.aiff";

  ASSERT_EQ(Start(path), AIFF_OK);
  Deliver(0, 10);
  const uint32_t seconds = AIFFRecorderStop();
  const size_t length = zaiff_test::ReadFileBytes(path).size();
  std::printf("tmpfs of 64 KiB: %u whole seconds kept, file of %zu bytes\n", seconds, length);
  EXPECT_GE(seconds, 1u);
  EXPECT_LT(seconds, 10u) << "the filesystem never filled";
  ExpectFinished(path, seconds, "tmpfs");
  // Readers see exactly those seconds.
  Bytes samples;
  for (uint32_t i = 0; i < seconds; ++i) {
    const Bytes s = zaiff_model::Second(i);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  zaiff_test::ExpectSndfileReads(path, 11025, samples);
}

}  // namespace
