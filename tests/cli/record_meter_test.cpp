// SPDX-License-Identifier: MIT
// The level meter's figures against the maths library's: every peak an
// 8-bit sample can have shows the dBFS figure and the bar that 20 log10
// and rounding give.
#include "record/record_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace zaiff_test {
namespace {

std::string Expected(int peak, double db) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%5.1f dBFS", db);
  const double cells = std::round((db + 42.1) / 42.1 * 24);
  const size_t filled = cells <= 0 ? 0 : cells >= 24 ? 24 : static_cast<size_t>(cells);
  return "00:01  [" + std::string(filled, '#') + std::string(24 - filled, '.') + "] " + figure +
         (peak >= 127 ? "  CLIP" : "");
}

TEST(RecordMeter, EveryPeakAsLog10Gives) {
  for (int peak = 1; peak <= 128; ++peak) {
    SCOPED_TRACE(peak);
    const double db = 20 * std::log10(peak / 128.0);
    EXPECT_NEAR(zaiff::PeakDb(peak), db, 1e-9);
    const zaiff::Level level{true, peak, peak >= 127};
    EXPECT_EQ(zaiff::StatusLine("", 1, 0, level, 200), "recording   " + Expected(peak, db));
  }
}

TEST(RecordMeter, SilenceAndUnknown) {
  EXPECT_EQ(zaiff::StatusLine("", 1, 0, zaiff::Level{true, 0, false}, 200),
            "recording   00:01  [........................]  -inf dBFS");
  EXPECT_EQ(zaiff::StatusLine("", 1, 0, zaiff::Level{}, 200),
            "recording   00:01  [........................]     - dBFS");
}

}  // namespace
}  // namespace zaiff_test
