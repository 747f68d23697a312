// The one AIFF header shape every writer of the library uses, and the
// conversion of unsigned 8-bit samples to the signed ones AIFF stores.
#ifndef ZAIFF_AIFF_AIFF_HEADER_H
#define ZAIFF_AIFF_AIFF_HEADER_H

#include <cstddef>
#include <cstdint>

namespace zaiff {

struct FileStream;

constexpr size_t kAIFFHeaderBytes = 54;

// The most sample bytes a header can describe: its container size,
// sampleBytes + 46, is a 32-bit field (the SSND size, sampleBytes + 8, and
// the frame count then fit too). A writer must stop short of it rather than
// let a size wrap.
constexpr uint32_t kAIFFMaxSampleBytes = UINT32_MAX - 46;

// Fills out with the 54 header bytes: FORM/AIFF, COMM for one channel with
// the given frames and sample size, SSND with offset and block size 0. The
// sizes are sampleBytes + 46 and sampleBytes + 8, wrapping modulo 2^32. The
// rate field declares 11,025 Hz for rateValue 11025, 22,050 Hz for 22050, and
// 44,100 Hz for any other value.
void AIFFFormatHeader(unsigned char out[kAIFFHeaderBytes], uint32_t sampleBytes, uint32_t frames,
                      uint16_t sampleSize, int32_t rateValue);

// Writes that header at the stream's position; failures show in the stream's
// error indicator.
void AIFFWriteHeader(FileStream* stream, uint32_t sampleBytes, uint32_t frames, uint16_t sampleSize,
                     int32_t rateValue);

// Turns count unsigned samples (midpoint 0x80) into signed ones (midpoint 0)
// in place: each byte gets its top bit inverted. Defined here so that a
// caller with a constant count (the converter's 100-byte block) gets the
// loop unrolled into a few vector XORs in place, with no call.
inline void AIFFConvertSamples(unsigned char* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] ^= 0x80;
}

}  // namespace zaiff

#endif  // ZAIFF_AIFF_AIFF_HEADER_H
