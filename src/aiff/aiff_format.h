// SPDX-License-Identifier: MIT
// The facts of the one AIFF shape every writer of the library produces, and
// of the WAV header the converter reads: the sizes, the 54 header bytes, the
// rule that picks the declared rate, what a recording's file length says of
// its seconds, the byte-order loads and stores, and the unsigned-to-signed
// sample flip. Nothing here does I/O: callers write the bytes through their
// own streams, and the command-line tool builds and reads the very same bytes
// from this header.
#ifndef ZAIFF_AIFF_AIFF_FORMAT_H
#define ZAIFF_AIFF_AIFF_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace zaiff {

// FORM/AIFF, the COMM chunk and the SSND chunk's head; the samples follow.
constexpr size_t kAIFFHeaderBytes = 54;

// The canonical WAV header the converter takes every source to start with,
// and where in it the two little-endian words it reads lie: the sample rate
// and the data size. Its fmt chunk, the only chunk before the data chunk,
// has its 8-byte head at byte 12 and 16 bytes of its own.
constexpr size_t kWaveHeaderBytes = 44;
constexpr size_t kWaveRateOffset = 24;
constexpr size_t kWaveDataSizeOffset = 40;
constexpr size_t kWaveFormatChunkOffset = 12;
constexpr uint32_t kWaveFormatChunkBytes = 16;

// The recorder's rate. With one byte a sample, it is also the length in
// bytes of one recorded block, which is one second.
constexpr uint32_t kRecordingRate = 11025;

// The FORM size counts the form type, the COMM chunk with its head, and the
// SSND chunk's head, offset and block size, besides the samples.
constexpr uint32_t kAIFFFormOverhead = 4 + (8 + 18) + 16;

using AIFFHeaderBytes = std::array<unsigned char, kAIFFHeaderBytes>;

// The three rates a header can declare, lowest first.
inline constexpr uint32_t kAIFFDeclarableRates[] = {11025, 22050, 44100};

constexpr bool AIFFDeclares(uint32_t rate) {
  for (const uint32_t r : kAIFFDeclarableRates) {
    if (r == rate) return true;
  }
  return false;
}

// The rate a header made from rateValue declares: 11,025 or 22,050 Hz for
// those values, 44,100 Hz for any other.
constexpr uint32_t AIFFDeclaredRate(uint32_t rateValue) {
  return rateValue == kAIFFDeclarableRates[0] || rateValue == kAIFFDeclarableRates[1]
             ? rateValue
             : kAIFFDeclarableRates[2];
}

// The most sample bytes a header can count: its FORM size, sampleBytes +
// 46, must fit 32 bits. Sizes beyond it would wrap in the header.
constexpr uint32_t kAIFFMaxSampleBytes = UINT32_MAX - kAIFFFormOverhead;
constexpr bool AIFFFormSizeFits(uint64_t sampleBytes) {
  return sampleBytes <= kAIFFMaxSampleBytes;
}

// A recording is appended one second, one block of 8-bit mono, at a time;
// the most whole seconds a header can count is 389,566.
constexpr size_t kRecordedSecondBytes = kRecordingRate;
constexpr uint32_t kMaxRecordedSeconds = kAIFFMaxSampleBytes / kRecordedSecondBytes;
static_assert(AIFFFormSizeFits(uint64_t{kMaxRecordedSeconds} * kRecordedSecondBytes) &&
                  !AIFFFormSizeFits(uint64_t{kMaxRecordedSeconds + 1} * kRecordedSecondBytes),
              "kMaxRecordedSeconds is the last second a header can count");

// Where second `index` (from 0) of a recording starts in its file. A file
// that ends where second `seconds` would start holds exactly that many.
constexpr uint64_t AIFFRecordedSecondOffset(uint64_t index) {
  return kAIFFHeaderBytes + index * kRecordedSecondBytes;
}

// What a recording's file of fileLength bytes holds behind its header: the
// whole seconds, and the bytes of a second that was under way when writing
// ended (a crash, a failed write). A file shorter than a header holds none.
struct AIFFRecordedSeconds {
  uint64_t sampleBytes;   // every byte behind the header
  uint64_t whole;         // the whole seconds among them
  uint64_t wholeBytes;    // and their bytes
  uint64_t partialBytes;  // the rest, after them
};

constexpr AIFFRecordedSeconds AIFFRecordedSecondsIn(uint64_t fileLength) {
  const uint64_t behind = fileLength < kAIFFHeaderBytes ? 0 : fileLength - kAIFFHeaderBytes;
  const uint64_t whole = behind / kRecordedSecondBytes;
  return {behind, whole, whole * kRecordedSecondBytes, behind % kRecordedSecondBytes};
}

// Loads of the two byte orders: AIFF fields are big-endian, WAV fields
// little-endian. Each reads the bytes at `at` alone, whatever its alignment.
constexpr uint16_t LoadBE16(const unsigned char* at) {
  return static_cast<uint16_t>(static_cast<unsigned>(at[0]) << 8 | at[1]);
}

constexpr uint32_t LoadBE32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | static_cast<uint32_t>(at[3]);
}

constexpr uint16_t LoadLE16(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | static_cast<unsigned>(at[1]) << 8);
}

constexpr uint32_t LoadLE32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

namespace aiff_detail {

// Big-endian field writers; each returns the position after its field.
constexpr unsigned char* PutId(unsigned char* at, const char (&id)[5]) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(id[i]);
  return at + 4;
}

constexpr unsigned char* PutU32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
  return at + 4;
}

constexpr unsigned char* PutU16(unsigned char* at, uint16_t v) {
  at[0] = static_cast<unsigned char>(v >> 8);
  at[1] = static_cast<unsigned char>(v);
  return at + 2;
}

// The 80-bit extended encodings of 11,025, 22,050 and 44,100 differ only in
// their exponent's low byte.
constexpr unsigned char* PutRate(unsigned char* at, uint32_t rateValue) {
  const uint32_t rate = AIFFDeclaredRate(rateValue);
  const unsigned char exponent = rate == 11025 ? 0x0C : rate == 22050 ? 0x0D : 0x0E;
  const unsigned char bytes[10] = {0x40, exponent, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  for (unsigned char b : bytes) *at++ = b;
  return at;
}

}  // namespace aiff_detail

// Fills out with the 54 header bytes: FORM/AIFF, COMM for one channel with
// the given frames and sample size, SSND with offset and block size 0. The
// sizes are sampleBytes + 46 and sampleBytes + 8, wrapping modulo 2^32 (see
// AIFFFormSizeFits). The rate field declares AIFFDeclaredRate(rateValue).
constexpr void AIFFWriteHeader(unsigned char* out, uint32_t sampleBytes, uint32_t frames,
                               uint16_t sampleSize, uint32_t rateValue) {
  using namespace aiff_detail;
  unsigned char* at = out;
  at = PutId(at, "FORM");
  at = PutU32(at, sampleBytes + kAIFFFormOverhead);
  at = PutId(at, "AIFF");
  at = PutId(at, "COMM");
  at = PutU32(at, 18);
  at = PutU16(at, 1);
  at = PutU32(at, frames);
  at = PutU16(at, sampleSize);
  at = PutRate(at, rateValue);
  at = PutId(at, "SSND");
  at = PutU32(at, sampleBytes + 8);
  at = PutU32(at, 0);
  PutU32(at, 0);
}

// The final header of a recording of `seconds` whole seconds (at most
// kMaxRecordedSeconds): 8-bit samples at the recording rate.
constexpr void AIFFWriteRecordingHeader(unsigned char* out, uint32_t seconds) {
  const auto sampleBytes = static_cast<uint32_t>(seconds * kRecordedSecondBytes);
  AIFFWriteHeader(out, sampleBytes, sampleBytes, 8, kRecordingRate);
}

// What the recorder writes at start, before it knows the length: a header
// for 100 frames of 16-bit samples (200 bytes) at 11,025 Hz. The final
// header replaces it at stop; a file that still starts with it is a
// recording that was never stopped.
inline constexpr AIFFHeaderBytes kAIFFPlaceholderHeader = [] {
  AIFFHeaderBytes header{};
  AIFFWriteHeader(header.data(), 200, 100, 16, kRecordingRate);
  return header;
}();

// Turns count unsigned samples (midpoint 0x80) into signed ones (midpoint 0)
// in place: each byte gets its top bit inverted. Inline, so that the loop
// becomes vector XORs in the caller.
inline void FlipSignBits(unsigned char* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] ^= 0x80;
}

// The same conversion from in to out, which must not overlap: one pass that
// moves and flips, for a copy that has to shift the bytes anyway.
inline void FlipSignBitsInto(unsigned char* __restrict out, const unsigned char* __restrict in,
                             size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(in[i] ^ 0x80);
}

}  // namespace zaiff

#endif  // ZAIFF_AIFF_AIFF_FORMAT_H
