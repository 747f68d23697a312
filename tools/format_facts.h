// SPDX-License-Identifier: MIT
// What the tool knows of the WAV format beyond what the library's format
// header (aiff/aiff_format.h) holds: where a canonical header has its fmt
// chunk, and that chunk's size. Every number the library's files share with
// the tool (the header sizes, the offsets the converter reads, the rates,
// the placeholder, the recording's limits) comes from that header.
#ifndef ZAIFF_TOOLS_FORMAT_FACTS_H
#define ZAIFF_TOOLS_FORMAT_FACTS_H

#include <cstdint>

#include "aiff/aiff_format.h"

namespace zaiff {

constexpr uint64_t kCanonicalFormatOffset = 12;
constexpr uint32_t kCanonicalFormatBytes = 16;

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_FORMAT_FACTS_H
