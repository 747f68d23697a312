// SPDX-License-Identifier: MIT
#include "record_meter.h"

#include <cstdio>

namespace zaiff {
namespace {

constexpr int kFullScale = 128;
// A signed 8-bit sample at either end of its range: the sound was clipped.
constexpr int kClipMagnitude = 127;
constexpr size_t kBarWidth = 24;
// The quietest level a nonzero 8-bit sample can have: 20 log10(1/128).
constexpr double kFloorDb = -42.1;

// The levels are worked out when the tool is built, not with the maths
// library's log10: that would be the tool's one use of libm, whose loading
// then costs every start of the tool, a conversion's too, about a tenth
// of a millisecond (bench/runs.md, "Start-up"). log2 x: halved or
// doubled into [1, 2), then ln m = 2 atanh((m - 1) / (m + 1)), whose series
// gains a digit a term there.
constexpr double kLn2 = 0.693147180559945309417;
constexpr double kDbPerOctave = 6.02059991327962390427;  // 20 log10(2)

constexpr double Log2(double x) {
  int octaves = 0;
  for (; x >= 2; x /= 2) ++octaves;
  for (; x < 1; x *= 2) --octaves;
  const double z = (x - 1) / (x + 1);
  double power = z, sum = 0;
  for (int k = 1; k < 40; k += 2, power *= z * z) sum += power / k;
  return octaves + 2 * sum / kLn2;
}

// 20 log10(peak / 128) for every peak a sample can have.
struct PeakLevels {
  double db[kFullScale + 1];
};

constexpr PeakLevels MakePeakLevels() {
  PeakLevels levels{};
  for (int peak = 1; peak <= kFullScale; ++peak)
    levels.db[peak] = kDbPerOctave * (Log2(peak) - Log2(kFullScale));
  return levels;
}

constexpr PeakLevels kPeakLevels = MakePeakLevels();

}  // namespace

double PeakDb(int peak) {
  return kPeakLevels.db[peak];
}

namespace {

std::string Bar(const Level& level) {
  size_t filled = 0;
  if (level.known && level.peak > 0) {
    const double fraction = (PeakDb(level.peak) - kFloorDb) / -kFloorDb;
    // Rounded to the nearest cell; the quietest peak lies a hair below the floor.
    const double cells = fraction * kBarWidth + 0.5;
    filled = cells < 1 ? 0 : cells >= kBarWidth ? kBarWidth : static_cast<size_t>(cells);
  }
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

std::string Peak(const Level& level) {
  if (!level.known) return "    - dBFS";
  if (level.peak == 0) return " -inf dBFS";
  char text[32];
  std::snprintf(text, sizeof text, "%5.1f dBFS", PeakDb(level.peak));
  return text;
}

}  // namespace

Level LevelOfPeak(int peak) {
  Level level;
  level.known = true;
  level.peak = peak;
  level.clipped = peak >= kClipMagnitude;
  return level;
}

std::string Clock(uint64_t seconds) {
  char text[32];
  const unsigned long long s = seconds % 60, m = seconds / 60 % 60, h = seconds / 3600;
  if (h > 0) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%02llu:%02llu", m, s);
  }
  return text;
}

std::string StatusLine(const std::string& name, uint64_t seconds, uint64_t total,
                       const Level& level, size_t columns) {
  std::string meter = Clock(seconds);
  if (total > 0) meter += " / " + Clock(total);
  meter += "  " + Bar(level) + " " + Peak(level);
  if (level.clipped) meter += "  CLIP";
  const std::string full = "recording " + name + "  " + meter;
  const size_t room = columns > 1 ? columns - 1 : 0;
  if (full.size() <= room) return full;
  return meter.size() <= room ? meter : meter.substr(0, room);
}

}  // namespace zaiff
