// What a converted or recorded file must hold, worked out from the byte
// tables directly rather than through the library's header writer, so that
// the tests and fuzzers that compare against it check the library instead of
// repeating it. Header-only and free of GoogleTest: the fuzzers use it too.
#ifndef ZAIFF_TESTS_RELIABILITY_AIFF_MODEL_H
#define ZAIFF_TESTS_RELIABILITY_AIFF_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zaiff_model {

using Bytes = std::vector<uint8_t>;

constexpr size_t kWaveHeaderBytes = 44;
constexpr size_t kAiffHeaderBytes = 54;

inline void PutBE32(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

inline void PutText(Bytes* out, const char* four) {
  out->insert(out->end(), four, four + 4);
}

// The 54-byte header for `frames` 8-bit (or 16-bit) frames of `sampleBytes`
// bytes at the rate chosen by `rateValue`.
inline Bytes Header(uint32_t sampleBytes, uint32_t frames, uint16_t bits, int32_t rateValue) {
  Bytes h;
  PutText(&h, "FORM");
  PutBE32(&h, sampleBytes + 46u);
  PutText(&h, "AIFF");
  PutText(&h, "COMM");
  PutBE32(&h, 18);
  h.push_back(0);
  h.push_back(1);
  PutBE32(&h, frames);
  h.push_back(static_cast<uint8_t>(bits >> 8));
  h.push_back(static_cast<uint8_t>(bits));
  const uint8_t exponent = rateValue == 11025 ? 0x0C : rateValue == 22050 ? 0x0D : 0x0E;
  const uint8_t rate[10] = {0x40, exponent, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  h.insert(h.end(), rate, rate + 10);
  PutText(&h, "SSND");
  PutBE32(&h, sampleBytes + 8u);
  PutBE32(&h, 0);
  PutBE32(&h, 0);
  return h;
}

inline uint32_t LE32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The file a successful conversion of `wav` writes. Only meaningful for a
// source of at least 44 bytes; shorter ones must be refused.
inline Bytes Converted(const uint8_t* wav, size_t size) {
  const uint32_t dataSize = LE32(wav + 40);
  Bytes out = Header(dataSize, dataSize, 8, static_cast<int32_t>(LE32(wav + 24)));
  out.reserve(kAiffHeaderBytes + size - kWaveHeaderBytes);
  for (size_t i = kWaveHeaderBytes; i < size; ++i) out.push_back(wav[i] ^ 0x80);
  return out;
}

inline Bytes Converted(const Bytes& wav) {
  return Converted(wav.data(), wav.size());
}

// count bytes of a pattern that does not repeat within 251 bytes, so that a
// lost, repeated or shifted run of bytes shows.
inline Bytes Pattern(size_t count, uint32_t seed = 1) {
  Bytes b(count);
  for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>((i + seed) % 251 * 7 + seed);
  return b;
}

constexpr size_t kSecondBytes = 11025;

// Second `index` of a test recording, as the device delivers it (unsigned):
// it opens with its index, big-endian, and no two seconds share their bytes
// at any offset, so a second lost, repeated or out of place shows.
inline Bytes Second(uint32_t index) {
  Bytes b(kSecondBytes);
  for (size_t i = 0; i < kSecondBytes; ++i)
    b[i] = static_cast<uint8_t>(i * 7 + index * 13 + (i >> 8));
  b[0] = static_cast<uint8_t>(index >> 24);
  b[1] = static_cast<uint8_t>(index >> 16);
  b[2] = static_cast<uint8_t>(index >> 8);
  b[3] = static_cast<uint8_t>(index);
  return b;
}

// The file a finished recording of seconds [0, count) must be.
inline Bytes Recording(uint32_t count) {
  const uint32_t d = count * static_cast<uint32_t>(kSecondBytes);
  Bytes out = Header(d, d, 8, 11025);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint8_t b : Second(i)) out.push_back(b ^ 0x80);
  }
  return out;
}

}  // namespace zaiff_model

#endif  // ZAIFF_TESTS_RELIABILITY_AIFF_MODEL_H
