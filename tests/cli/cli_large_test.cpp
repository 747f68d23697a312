// SPDX-License-Identifier: MIT
// zorvane-aiff record up to the most seconds an AIFF header can count:
// 389,566 seconds, a file of 4.3 GB, taken from ALSA's "null" PCM as fast as
// it hands out silence (about a minute).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "cli_support.h"

namespace zaiff_cli_test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxSeconds = 389566;  // 54 + 11025 * N <= 2^32 - 1

// The file is full before the seconds asked for are in: the tool says so
// and fails, and the file is a finished recording of the most seconds.
TEST_F(CliTool, StopsWhenHeaderIsFull) {
  const std::string path = Path("long.aiff");
  const CliResult run = Finish(Start({"record", "-D", "null", "-d", "400000", path}), 900);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err,
              ::testing::HasSubstr("zorvane-aiff: " + path + ": " + std::to_string(kMaxSeconds) +
                                   " whole seconds recorded\n"));
  EXPECT_THAT(run.err, ::testing::HasSubstr("an AIFF header counts at most 389566 seconds; the "
                                            "recording will stop there"));
  EXPECT_THAT(run.err, ::testing::EndsWith(path + ": the file is full: an AIFF header counts at "
                                                  "most 389566 seconds; 389566 whole seconds "
                                                  "kept\n"));
  EXPECT_EQ(fs::file_size(path), 54 + kMaxSeconds * 11025);
  // The header counts exactly those seconds: FORM size and frames.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char header[54];
  ASSERT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
  std::fclose(f);
  auto be32 = [&](size_t at) {
    return uint64_t{header[at]} << 24 | uint64_t{header[at + 1]} << 16 |
           uint64_t{header[at + 2]} << 8 | header[at + 3];
  };
  EXPECT_EQ(be32(4), 46 + kMaxSeconds * 11025);
  EXPECT_EQ(be32(22), kMaxSeconds * 11025);
  EXPECT_EQ(be32(42), 8 + kMaxSeconds * 11025);
}

}  // namespace
}  // namespace zaiff_cli_test
