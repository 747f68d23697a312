// SPDX-License-Identifier: MIT
// The status line of a recording on a terminal: the seconds recorded (of
// the seconds asked for) and a level meter of the sound just captured.
#ifndef ZAIFF_TOOLS_RECORD_METER_H
#define ZAIFF_TOOLS_RECORD_METER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zaiff {

struct Level {
  bool known = false;  // false before the first sound
  int peak = 0;        // the largest magnitude of a signed 8-bit sample, 0..128
  bool clipped = false;
};

// The level of sound whose loudest sample has this magnitude as a signed
// 8-bit sample (0..128).
Level LevelOfPeak(int peak);

// A peak of 1..128 in dB below full scale: 20 log10(peak / 128).
double PeakDb(int peak);

// "00:07", or "1:02:03" from an hour on.
std::string Clock(uint64_t seconds);

// One line, no wider than columns - 1 (so that the cursor never wraps):
// "recording NAME  00:07 / 00:10  [#######.....]  -6.0 dBFS  CLIP". total 0:
// no end was asked for. The name goes first when the terminal is narrow.
std::string StatusLine(const std::string& name, uint64_t seconds, uint64_t total,
                       const Level& level, size_t columns);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_RECORD_METER_H
