// The numbers of the file formats that the tool reasons about: the WAV
// header the library's converter expects, the AIFF header it writes, and the
// recorder's rate and placeholder. Kept together so that nothing else in the
// tool spells them.
#ifndef ZAIFF_TOOLS_FORMAT_FACTS_H
#define ZAIFF_TOOLS_FORMAT_FACTS_H

#include <cstddef>
#include <cstdint>

namespace zaiff {

// The converter reads a WAV header of exactly this many bytes, and takes the
// rate and the data size from the two little-endian words at these offsets.
constexpr uint64_t kCanonicalWaveHeaderBytes = 44;
constexpr uint64_t kWaveRateOffset = 24;
constexpr uint64_t kWaveDataSizeOffset = 40;
// Where a canonical header has its two chunks, and the size of its fmt chunk.
constexpr uint64_t kCanonicalFormatOffset = 12;
constexpr uint32_t kCanonicalFormatBytes = 16;

// Every AIFF file the library writes: this header, then the samples.
constexpr uint64_t kAiffHeaderBytes = 54;
// Its FORM size counts the whole file but the FORM chunk's own 8-byte head.
constexpr uint64_t kMaxAiffSampleBytes = 0xFFFFFFFFu - (kAiffHeaderBytes - 8);

// The rates an AIFF header of the library declares as they are; every other
// rate value is declared as the last of them.
constexpr uint32_t kDeclaredRates[] = {11025, 22050, 44100};
constexpr uint32_t DeclaredRate(uint32_t rateValue) {
  return rateValue == kDeclaredRates[0] || rateValue == kDeclaredRates[1] ? rateValue
                                                                          : kDeclaredRates[2];
}

// Recordings: 8-bit mono at this rate, appended one whole second at a time.
constexpr uint32_t kRecordingRate = kDeclaredRates[0];
constexpr uint32_t kRecordedSecondBytes = kRecordingRate;
// The most whole seconds a recording's header can count.
constexpr uint64_t kMaxRecordedSeconds = kMaxAiffSampleBytes / kRecordedSecondBytes;

// The header a recording carries until it is stopped: 100 frames of 16-bit
// mono at the recording rate, which is not what follows it.
constexpr size_t kPlaceholderHeaderBytes = kAiffHeaderBytes;
inline constexpr unsigned char kPlaceholderHeader[kPlaceholderHeaderBytes] = {
    'F',  'O',  'R',  'M',  0x00, 0x00, 0x00, 0xF6, 'A',  'I',  'F',  'F',  'C',  'O',
    'M',  'M',  0x00, 0x00, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00, 0x10,
    0x40, 0x0C, 0xAC, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'S',  'S',  'N',  'D',
    0x00, 0x00, 0x00, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_FORMAT_FACTS_H
