// SPDX-License-Identifier: MIT
// What a converted or recorded file must hold: the one expected-output model
// of the tests and fuzzers. Headers are laid out here from their fields,
// byte by byte, and the numbers are written out rather than taken from the
// library (not its header writer, not its constants), so a test that
// compares against the model checks the library instead of repeating it.
// The layout itself is pinned by the header writer's unit test, which holds
// whole headers as literal bytes.
// Header-only and free of GoogleTest: the fuzzers use it too.
#ifndef ZAIFF_TESTS_SUPPORT_AIFF_MODEL_H
#define ZAIFF_TESTS_SUPPORT_AIFF_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zaiff_model {

using Bytes = std::vector<uint8_t>;

constexpr size_t kWaveHeaderBytes = 44;
constexpr size_t kAiffHeaderBytes = 54;
// A recording's rate, and so the bytes of one recorded second.
constexpr uint32_t kSecondBytes = 11025;

// The second byte of the 80-bit rate field, for each rate a header declares.
constexpr uint8_t kRate11025 = 0x0C;
constexpr uint8_t kRate22050 = 0x0D;
constexpr uint8_t kRate44100 = 0x0E;

// One header's variable fields, in the order they appear.
struct HeaderFields {
  uint32_t formSize;
  uint32_t frames;
  uint16_t sampleSize;
  uint8_t rateByte;  // kRate11025, kRate22050 or kRate44100
  uint32_t ssndSize;
};

namespace detail {

inline void PutBE32(Bytes* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

inline void PutText(Bytes* out, const char* four) {
  out->insert(out->end(), four, four + 4);
}

}  // namespace detail

// The 54 bytes: FORM/AIFF, a COMM chunk of 18 bytes for one channel, the
// rate, and the head of the SSND chunk with offset and block size 0.
inline Bytes HeaderBytes(const HeaderFields& f) {
  using namespace detail;
  Bytes h;
  PutText(&h, "FORM");
  PutBE32(&h, f.formSize);
  PutText(&h, "AIFF");
  PutText(&h, "COMM");
  PutBE32(&h, 18);
  h.push_back(0);
  h.push_back(1);
  PutBE32(&h, f.frames);
  h.push_back(static_cast<uint8_t>(f.sampleSize >> 8));
  h.push_back(static_cast<uint8_t>(f.sampleSize));
  const uint8_t rate[10] = {0x40, f.rateByte, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  h.insert(h.end(), rate, rate + 10);
  PutText(&h, "SSND");
  PutBE32(&h, f.ssndSize);
  PutBE32(&h, 0);
  PutBE32(&h, 0);
  return h;
}

// The header announcing sampleBytes bytes of `frames` frames: the sizes are
// sampleBytes + 46 and + 8, wrapping at 2^32, and the rate is 11,025 or
// 22,050 Hz for those values and 44,100 Hz for any other.
inline Bytes Header(uint32_t sampleBytes, uint32_t frames, uint16_t bits, uint32_t rateValue) {
  const uint8_t rate = rateValue == 11025   ? kRate11025
                       : rateValue == 22050 ? kRate22050
                                            : kRate44100;
  return HeaderBytes({sampleBytes + 46u, frames, bits, rate, sampleBytes + 8u});
}

// What a recording starts with: 100 frames of 16-bit mono (200 bytes) at
// 11,025 Hz, which is not what follows it.
inline Bytes Placeholder() {
  return HeaderBytes({246, 100, 16, kRate11025, 208});
}

// The header a stopped recording of `seconds` whole seconds ends up with.
inline Bytes RecordingHeader(uint32_t seconds) {
  const uint32_t d = seconds * kSecondBytes;
  return Header(d, d, 8, 11025);
}

// Every byte with its top bit inverted: what an AIFF file holds for the
// unsigned samples given.
inline Bytes Flipped(const Bytes& unsignedSamples) {
  Bytes out(unsignedSamples);
  for (auto& b : out) b = static_cast<uint8_t>(b ^ 0x80);
  return out;
}

inline uint32_t LE32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The file a successful conversion of `wav` writes. Only meaningful for a
// source of at least 44 bytes; shorter ones must be refused.
inline Bytes Converted(const uint8_t* wav, size_t size) {
  const uint32_t dataSize = LE32(wav + 40);
  Bytes out = Header(dataSize, dataSize, 8, LE32(wav + 24));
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
  Bytes out = RecordingHeader(count);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint8_t b : Second(i)) out.push_back(b ^ 0x80);
  }
  return out;
}

}  // namespace zaiff_model

#endif  // ZAIFF_TESTS_SUPPORT_AIFF_MODEL_H
