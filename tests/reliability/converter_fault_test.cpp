// SPDX-License-Identifier: MIT
// Wave2Aiff under I/O faults: a write that fails at every offset of the
// output, a read that fails at every read of the source, and a filesystem
// that really fills up. Whatever fails, the destination path must hold what
// it held before and no temporary file may be left beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aiff_model.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "reliability_support.h"
#include "test_support.h"

namespace {

using zaiff_model::Bytes;
using zaiff_model::Pattern;
using zaiff_test::Convert;
using zaiff_test::ReadFileBytes;
using zaiff_test::WriteFileBytes;

// A canonical 8-bit mono WAV file holding samples.
Bytes Wav(uint32_t rate, const Bytes& samples) {
  return zaiff_test::WavBytes(rate, static_cast<uint32_t>(samples.size()), samples);
}

// What the destination path held before the conversion.
enum class Before { kAbsent, kExisting };

const Bytes kOldContent = Pattern(777, 42);

// Fails the read numbered failAt (from 1) and every one after it, up to
// kSpinLimit failures; then lets reads through so that a copy loop which
// keeps retrying still ends and the test can report it instead of hanging.
constexpr size_t kSpinLimit = 1000;
size_t readCalls = 0;
size_t failAt = 0;
size_t failedReads = 0;
bool FailingRead(size_t) {
  ++readCalls;
  if (failAt == 0 || readCalls < failAt || failedReads >= kSpinLimit) return false;
  ++failedReads;
  return true;
}

class ConverterFaults : public zaiff_test::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_EQ(mkdir(OutDir().c_str(), 0700), 0);
  }
  void TearDown() override {
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    zaiff_test::ForceNamedReplacement(false);
    ScratchDir::TearDown();
  }

  // The destination has a directory of its own, so that leftovers show.
  std::string OutDir() const { return Path("out"); }
  std::string Source() const { return Path("in.wav"); }
  std::string Destination() const { return OutDir() + "/out.aiff"; }

  void Prepare(const Bytes& wav, Before before) {
    ASSERT_TRUE(WriteFileBytes(Source(), wav));
    if (before == Before::kExisting) {
      ASSERT_TRUE(WriteFileBytes(Destination(), kOldContent));
    } else {
      unlink(Destination().c_str());
    }
  }

  // The destination directory holds the old file or nothing: no partial
  // output, no temporary file beside it.
  void ExpectUntouched(Before before, const std::string& what) {
    const std::vector<std::string> entries = Entries(OutDir());
    if (before == Before::kExisting) {
      EXPECT_EQ(entries, std::vector<std::string>{"out.aiff"}) << what;
      EXPECT_EQ(ReadFileBytes(Destination()), kOldContent) << what;
    } else {
      EXPECT_TRUE(entries.empty()) << what << ": left " << entries.size() << " entries, first "
                                   << (entries.empty() ? "" : entries[0]);
    }
  }

  // Every budget short of the whole output must fail with AIFF_ERR_DEST and
  // leave the path as it was; the full budget must give the exact file.
  // Both kinds of file beside the destination are swept: the unnamed one and
  // the named one of file systems that have no unnamed files.
  void SweepWrites(const Bytes& wav, const std::vector<size_t>& budgets) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(named ? "named file beside the destination" : "unnamed file");
      ASSERT_TRUE(zaiff_test::ForceNamedReplacement(named));
      SweepWritesOnce(wav, budgets);
      if (HasFailure()) return;
    }
  }
  void SweepWritesOnce(const Bytes& wav, const std::vector<size_t>& budgets) {
    const Bytes expected = zaiff_model::Converted(wav);
    for (Before before : {Before::kAbsent, Before::kExisting}) {
      for (size_t budget : budgets) {
        ASSERT_LT(budget, expected.size());
        Prepare(wav, before);
        zaiff_rel::LimitWrites(budget);
        const int32_t result = Convert(Source(), Destination());
        zaiff::StreamSetFaultHooks(nullptr, nullptr);
        const std::string what = "write failing after " + std::to_string(budget) + " of " +
                                 std::to_string(expected.size()) + " bytes, destination " +
                                 (before == Before::kExisting ? "existing" : "absent");
        ASSERT_EQ(result, AIFF_ERR_DEST) << what;
        ExpectUntouched(before, what);
        if (HasFailure()) return;
      }
      // The same conversion with room for every byte succeeds.
      Prepare(wav, before);
      zaiff_rel::LimitWrites(expected.size());
      EXPECT_EQ(Convert(Source(), Destination()), AIFF_OK);
      zaiff::StreamSetFaultHooks(nullptr, nullptr);
      EXPECT_EQ(ReadFileBytes(Destination()), expected);
    }
  }
};

TEST_F(ConverterFaults, WriteFailingAtEveryOffsetOfASmallFile) {
  const Bytes wav = Wav(11025, Pattern(301));
  std::vector<size_t> budgets;
  for (size_t b = 0; b < wav.size() + 10; ++b) budgets.push_back(b);
  SweepWrites(wav, budgets);
}

// A source larger than the streams' buffers (the largest is 512 KiB), so
// that the output leaves in several writes: budgets around every 32 KiB
// boundary, where buffers of whole pages end, and a stride between.
TEST_F(ConverterFaults, WriteFailingAcrossBufferBoundaries) {
  const Bytes wav = Wav(22050, Pattern(1300000, 7));
  const size_t outputBytes = wav.size() + 10;
  std::vector<size_t> budgets;
  for (size_t edge = 0; edge < outputBytes; edge += 32768) {
    for (size_t b : {edge - 1, edge, edge + 1, edge + 53, edge + 54, edge + 55}) {
      if (b < outputBytes) budgets.push_back(b);
    }
  }
  for (size_t b = 0; b < outputBytes; b += 9973) budgets.push_back(b);
  budgets.push_back(outputBytes - 1);
  std::sort(budgets.begin(), budgets.end());
  budgets.erase(std::unique(budgets.begin(), budgets.end()), budgets.end());
  SweepWrites(wav, budgets);
}

// Conversions on eight threads at once, as a parallel batch runs them, each
// with its own write failing at its own offset, every offset in turn: each
// fails alone and leaves its own destination as it was, and nothing of any
// of them is left in the directory they share.
TEST_F(ConverterFaults, WriteFailingAtEveryOffsetOnEightThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<Bytes> wavs, expected;
  for (int t = 0; t < kThreads; ++t) {
    wavs.push_back(Wav(11025, Pattern(301, static_cast<uint8_t>(t + 1))));
    expected.push_back(zaiff_model::Converted(wavs.back()));
    ASSERT_TRUE(WriteFileBytes(Path("in" + std::to_string(t) + ".wav"), wavs.back()));
  }
  const size_t outputBytes = expected[0].size();
  auto destination = [&](int t) { return OutDir() + "/" + std::to_string(t) + ".aiff"; };
  // Every other destination holds an older file, the rest are new names.
  auto prepare = [&] {
    for (int t = 0; t < kThreads; ++t) {
      if (t % 2 == 0) {
        ASSERT_TRUE(WriteFileBytes(destination(t), kOldContent));
      } else {
        unlink(destination(t).c_str());
      }
    }
  };
  auto convertAll = [&](size_t budget) {
    std::vector<int32_t> results(kThreads, 0);
    std::vector<std::thread> threads;
    std::atomic<int> waiting{kThreads};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread's fault at another offset of its file.
        zaiff_rel::LimitThisThreadsWrites(budget == SIZE_MAX ? budget
                                                             : (budget + 37 * t) % outputBytes);
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        results[t] = Convert(Path("in" + std::to_string(t) + ".wav"), destination(t));
      });
    }
    for (std::thread& thread : threads) thread.join();
    return results;
  };
  zaiff_rel::LimitWritesPerThread();
  std::vector<std::string> before;
  for (int t = 0; t < kThreads; t += 2) before.push_back(std::to_string(t) + ".aiff");
  std::sort(before.begin(), before.end());
  for (size_t budget = 0; budget < outputBytes; ++budget) {
    prepare();
    const std::vector<int32_t> results = convertAll(budget);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(results[t], AIFF_ERR_DEST) << "thread " << t << ", budget " << budget;
      if (t % 2 == 0) {
        EXPECT_EQ(ReadFileBytes(destination(t)), kOldContent) << t;
      }
    }
    ASSERT_EQ(Entries(OutDir()), before) << "budget " << budget;
    if (HasFailure()) return;
  }
  prepare();
  const std::vector<int32_t> results = convertAll(SIZE_MAX);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], AIFF_OK) << t;
    EXPECT_EQ(ReadFileBytes(destination(t)), expected[t]) << t;
  }
}

// Each read of the source, counted in a clean run, fails in turn.
TEST_F(ConverterFaults, ReadFailingAtEveryReadOfTheSource) {
  for (size_t samples : {size_t{0}, size_t{301}, size_t{300000}, size_t{1300000}}) {
    const Bytes wav = Wav(8000, Pattern(samples, 3));
    Prepare(wav, Before::kAbsent);
    failAt = 0;
    readCalls = 0;
    zaiff::StreamSetFaultHooks(FailingRead, nullptr);
    ASSERT_EQ(Convert(Source(), Destination()), AIFF_OK);
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    const size_t reads = readCalls;
    ASSERT_GE(reads, 1u) << "at least the read that takes the header";

    for (Before before : {Before::kAbsent, Before::kExisting}) {
      for (size_t k = 1; k <= reads; ++k) {
        Prepare(wav, before);
        failAt = k;
        readCalls = 0;
        failedReads = 0;
        zaiff::StreamSetFaultHooks(FailingRead, nullptr);
        int32_t result;
        {
          zaiff_rel::Watchdog watchdog(std::chrono::seconds(20), "a conversion with a failed read");
          result = Convert(Source(), Destination());
        }
        zaiff::StreamSetFaultHooks(nullptr, nullptr);
        const std::string what = "read " + std::to_string(k) + " of " + std::to_string(reads) +
                                 " failing, " + std::to_string(samples) + " samples";
        EXPECT_EQ(result, AIFF_ERR_SOURCE) << what;
        EXPECT_LT(failedReads, kSpinLimit) << what << ": the copy kept retrying a failed read";
        ExpectUntouched(before, what);
      }
    }
  }
}

// A replacing stream given a length that its file does not reach (a caller
// that expected more than came) keeps no room set aside beyond the end.
TEST_F(ConverterFaults, ShorterThanExpectedKeepsNoRoomBeyondTheEnd) {
  constexpr long kExt4Magic = 0xEF53;  // where room is set aside
  struct statfs fs;
  ASSERT_EQ(statfs(Path("").c_str(), &fs), 0);
  if (fs.f_type != kExt4Magic) GTEST_SKIP() << "room is set aside on ext4 only";
  const Bytes written = Pattern(300010, 5);
  const std::u16string path = zaiff_test::U16(Destination());
  zaiff::FileStream* stream = nullptr;
  ASSERT_EQ(zaiff::StreamOpenReplacing(path.c_str(), &stream, nullptr, 4000010), 0);
  EXPECT_EQ(zaiff::StreamWrite(written.data(), 1, written.size(), stream), written.size());
  ASSERT_EQ(zaiff::StreamCommit(stream), 0);
  EXPECT_EQ(ReadFileBytes(Destination()), written);
  struct stat st;
  ASSERT_EQ(stat(Destination().c_str(), &st), 0);
  EXPECT_LT(static_cast<size_t>(st.st_blocks) * 512, written.size() + 65536)
      << "blocks kept beyond the end";
}

// A real filesystem with no room: a 64 KiB tmpfs mounted for the test.
class FullFilesystem : public ConverterFaults {
 protected:
  void SetUp() override {
    ConverterFaults::SetUp();
    tmpfs_ = std::make_unique<zaiff_rel::SmallTmpfs>(OutDir(), "64k");
    if (!tmpfs_->Mounted()) GTEST_SKIP() << tmpfs_->Why();
  }
  void TearDown() override {
    tmpfs_.reset();
    ConverterFaults::TearDown();
  }
  std::unique_ptr<zaiff_rel::SmallTmpfs> tmpfs_;
};

TEST_F(FullFilesystem, ConversionThatDoesNotFitLeavesThePathAsItWas) {
  const Bytes big = Wav(11025, Pattern(200000));
  for (Before before : {Before::kAbsent, Before::kExisting}) {
    Prepare(big, before);
    EXPECT_EQ(Convert(Source(), Destination()), AIFF_ERR_DEST);
    ExpectUntouched(before, before == Before::kExisting ? "existing" : "absent");
  }
  // The filesystem itself works: what fits is converted, and the space the
  // failed attempts took is free again.
  const Bytes small = Wav(11025, Pattern(40000));
  Prepare(small, Before::kExisting);
  EXPECT_EQ(Convert(Source(), Destination()), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Destination()), zaiff_model::Converted(small));
  EXPECT_EQ(Entries(OutDir()), std::vector<std::string>{"out.aiff"});
}

TEST_F(ConverterFaults, FullDeviceReportsDestination) {
  struct stat before;
  if (stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode)) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(WriteFileBytes(Source(), Wav(11025, Pattern(100))));
  EXPECT_EQ(Convert(Source(), "/dev/full"), AIFF_ERR_DEST);
  struct stat after;
  ASSERT_EQ(lstat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
}

}  // namespace
