// The numbers of the file formats that the tool reasons about, from the
// library's own format header where it has them: the WAV header the
// converter expects, the AIFF header it writes, and the recorder's rate and
// placeholder. Nothing else in the tool spells them.
#ifndef ZAIFF_TOOLS_FORMAT_FACTS_H
#define ZAIFF_TOOLS_FORMAT_FACTS_H

#include <cstddef>
#include <cstdint>

#include "aiff/aiff_format.h"

namespace zaiff {

// The converter reads a WAV header of exactly this many bytes, and takes the
// rate and the data size from the two little-endian words at these offsets.
constexpr uint64_t kCanonicalWaveHeaderBytes = kWaveHeaderBytes;
constexpr uint64_t kWaveRateOffset = 24;
constexpr uint64_t kWaveDataSizeOffset = 40;
// Where a canonical header has its fmt chunk, and that chunk's size.
constexpr uint64_t kCanonicalFormatOffset = 12;
constexpr uint32_t kCanonicalFormatBytes = 16;

// Every AIFF file the library writes: this header, then the samples.
constexpr uint64_t kAiffHeaderBytes = kAIFFHeaderBytes;
// The most sample bytes its 32-bit FORM size can count.
constexpr uint64_t kMaxAiffSampleBytes = UINT32_MAX - kAIFFFormOverhead;
static_assert(AIFFFormSizeFits(kMaxAiffSampleBytes) && !AIFFFormSizeFits(kMaxAiffSampleBytes + 1),
              "the largest count the header holds");

// The rate an AIFF header of the library declares for a source's rate value.
constexpr uint32_t DeclaredRate(uint32_t rateValue) {
  return AIFFDeclaredRate(rateValue);
}

// Recordings: 8-bit mono at kRecordingRate, appended one whole second at a time.
constexpr uint32_t kRecordedSecondBytes = kRecordingRate;
// The most whole seconds a recording's header can count.
constexpr uint64_t kMaxRecordedSeconds = kMaxAiffSampleBytes / kRecordedSecondBytes;

// The header a recording carries until it is stopped.
constexpr size_t kPlaceholderHeaderBytes = kAIFFHeaderBytes;
inline constexpr const unsigned char* kPlaceholderHeader = kAIFFPlaceholderHeader.data();

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_FORMAT_FACTS_H
