// SPDX-License-Identifier: MIT
#include "record_meter.h"

#include <cmath>
#include <cstdio>

namespace zaiff {
namespace {

// Turns one second of signed 8-bit samples into a peak level, and that level into a status line.
// MeasureLevel fills a Level; StatusLine joins it with the clock, bar and dBFS text and fits the
// result to the terminal. Nothing is kept between calls.
constexpr int kFullScale = 128;
// A signed 8-bit sample at either end of its range: the sound was clipped.
constexpr int kClipMagnitude = 127;
constexpr size_t kBarWidth = 24;
// The quietest level a nonzero 8-bit sample can have: 20 log10(1/128).
constexpr double kFloorDb = -42.1;

// The peak must be above 0, since log10(0) is minus infinity; Bar and Peak both handle silence
// before calling this.
double PeakDb(int peak) {
  return 20.0 * std::log10(static_cast<double>(peak) / kFullScale);
}

std::string Bar(const Level& level) {
  size_t filled = 0;
  if (level.known && level.peak > 0) {
    // Maps kFloorDb..0 dB onto 0..1. Peak 64 is -6.0 dB, giving 0.857 and 21 of 24 cells; peak 1
    // lands just below the floor, so the clamp below keeps it at 0.
    const double fraction = (PeakDb(level.peak) - kFloorDb) / -kFloorDb;
    const double cells = std::round(fraction * kBarWidth);
    filled = cells <= 0 ? 0 : cells >= kBarWidth ? kBarWidth : static_cast<size_t>(cells);
  }
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

std::string Peak(const Level& level) {
  // Each form is ten characters wide, so the line does not shift as the level changes.
  if (!level.known) return "    - dBFS";
  if (level.peak == 0) return " -inf dBFS";
  char text[32];
  std::snprintf(text, sizeof text, "%5.1f dBFS", PeakDb(level.peak));
  return text;
}

}  // namespace

Level MeasureLevel(const unsigned char* samples, size_t count) {
  Level level;
  level.known = true;
  for (size_t i = 0; i < count; ++i) {
    const int value = static_cast<signed char>(samples[i]);
    // Negated as an int, so -128 gives 128.
    const int magnitude = value < 0 ? -value : value;
    if (magnitude > level.peak) level.peak = magnitude;
  }
  level.clipped = level.peak >= kClipMagnitude;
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
  // Guards against unsigned wrap-around when columns is 0.
  const size_t room = columns > 1 ? columns - 1 : 0;
  if (full.size() <= room) return full;
  return meter.size() <= room ? meter : meter.substr(0, room);
}

}  // namespace zaiff
