// The header formatter on its own, free of the file streams, so code outside
// the library (the command-line tool) can build the very same bytes.
#include <cstring>

#include "aiff/aiff_header.h"

namespace zaiff {
namespace {

// Big-endian field writers; each returns the position after its field.
unsigned char* PutId(unsigned char* at, const char (&id)[5]) {
  std::memcpy(at, id, 4);
  return at + 4;
}

unsigned char* PutU32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
  return at + 4;
}

unsigned char* PutU16(unsigned char* at, uint16_t v) {
  at[0] = static_cast<unsigned char>(v >> 8);
  at[1] = static_cast<unsigned char>(v);
  return at + 2;
}

// The 80-bit extended encodings of 11,025, 22,050 and 44,100 differ only in
// their exponent's low byte, so only three rates can be declared.
unsigned char* PutRate(unsigned char* at, int32_t rateValue) {
  const unsigned char exponent = rateValue == 11025 ? 0x0C : rateValue == 22050 ? 0x0D : 0x0E;
  const unsigned char bytes[10] = {0x40, exponent, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  std::memcpy(at, bytes, sizeof bytes);
  return at + sizeof bytes;
}

constexpr uint32_t kCommBytes = 18;
// Form type, the COMM chunk with its head, and the SSND head with offset and block size.
constexpr uint32_t kFormOverhead = 4 + (8 + kCommBytes) + 16;
constexpr uint32_t kSoundOverhead = 8;

}  // namespace

void AIFFFormatHeader(unsigned char out[kAIFFHeaderBytes], uint32_t sampleBytes, uint32_t frames,
                      uint16_t sampleSize, int32_t rateValue) {
  unsigned char* at = out;
  at = PutId(at, "FORM");
  at = PutU32(at, sampleBytes + kFormOverhead);
  at = PutId(at, "AIFF");
  at = PutId(at, "COMM");
  at = PutU32(at, kCommBytes);
  at = PutU16(at, 1);
  at = PutU32(at, frames);
  at = PutU16(at, sampleSize);
  at = PutRate(at, rateValue);
  at = PutId(at, "SSND");
  at = PutU32(at, sampleBytes + kSoundOverhead);
  at = PutU32(at, 0);
  PutU32(at, 0);
}

}  // namespace zaiff
