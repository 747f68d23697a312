// SPDX-License-Identifier: MIT
// The loops here are written for the compiler to vectorise: single
// precision, a select where a sample is not finite rather than a branch, and
// the one loop that cannot be (the generator's) kept apart from the rest.
#include "reduce.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace zaiff {
namespace {

// Samples quantised at a time: the draws and the bytes of a chunk stay in
// the first-level cache.
constexpr size_t kChunk = 1024;

// The room the shaper has, in steps around zero: a value it wants outside
// is limited to it, a step inside the dither's (see CeilingOf), so that the
// shaped noise never takes a sample to the ends of the range.
constexpr float kLowest = -126.5f;
constexpr float kHighest = 125.5f;

// The F-weighted error-feedback filter for 44,100 Hz of R. A. Wannamaker,
// "Psychoacoustically optimal noise shaping", J. Audio Eng. Soc. 40(7/8),
// 1992: the noise transfer 1 - sum(h[k] z^-(k+1)) takes the noise 13 to
// 25 dB below TPDF's from 1 to 6 kHz, where the threshold of hearing is
// lowest, and puts it above 15 kHz, at 18 dB more in all.
constexpr float kShaper44100[Quantiser::kShaperTaps] = {2.412f,  -3.370f, 3.937f,  -4.174f, 3.353f,
                                                        -2.205f, 1.281f,  -0.569f, 0.0847f};

inline float Finite(float v) {
  return std::fabs(v) <= FLT_MAX ? v : 0.0f;
}

// Zero's byte and half a step: truncating v + 128.5 rounds v (in steps) to
// the nearest step's unsigned byte, with the float-to-integer conversion of
// every vector unit.
constexpr float kHalfAndZero = 128.5f;
constexpr float kDrawScale = 0x1.0p-24f;

}  // namespace

void Mix(const float* frames, size_t count, unsigned channels, float* mono) {
  if (channels == 1) {
    for (size_t i = 0; i < count; ++i) mono[i] = Finite(frames[i]);
  } else if (channels == 2) {
    for (size_t i = 0; i < count; ++i) mono[i] = Finite((frames[2 * i] + frames[2 * i + 1]) * 0.5f);
  } else {
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t i = 0; i < count; ++i) {
      float sum = 0;
      for (unsigned c = 0; c < channels; ++c) sum += frames[i * channels + c];
      mono[i] = Finite(sum * scale);
    }
  }
}

Quantiser::Quantiser(Dither dither, uint32_t rate, float gain)
    : dither_(dither == Dither::kShaped && rate != 44100 ? Dither::kTpdf : dither),
      scale_(128.0f * gain),
      silentRun_(std::clamp<size_t>(size_t{rate} * kSilenceMilliseconds / 1000, 1, kMostHeld + 1)) {
}

// One 64-bit draw of xorshift64* a sample gives the two uniform values of
// its triangular dither: 24 bits each, from the high half and the middle,
// whose difference in [-1, 1) steps is exact in single precision.
void Quantiser::Draw(int32_t* out, size_t count) {
  auto draw = [](uint64_t& s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const uint64_t r = s * 2685821657736338717ull;
    return static_cast<int32_t>(r >> 40) - static_cast<int32_t>((r >> 16) & 0xFFFFFF);
  };
  size_t i = 0;
  // One sample at a time up to the first of four, four at a time, then the rest.
  for (; i < count && lane_ != 0; ++i, lane_ = (lane_ + 1) % kLanes) out[i] = draw(states_[lane_]);
  uint64_t a = states_[0], b = states_[1], c = states_[2], d = states_[3];
  for (; i + kLanes <= count; i += kLanes) {
    out[i] = draw(a);
    out[i + 1] = draw(b);
    out[i + 2] = draw(c);
    out[i + 3] = draw(d);
  }
  states_[0] = a, states_[1] = b, states_[2] = c, states_[3] = d;
  for (; i < count; ++i, lane_ = (lane_ + 1) % kLanes) out[i] = draw(states_[lane_]);
}

void Quantiser::Quantise(const float* in, size_t count, unsigned char* out) {
  int32_t draws[kChunk];
  if (dither_ == Dither::kNone) {
    std::fill_n(draws, count, 0);
  } else {
    Draw(draws, count);
  }
  uint32_t clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    const float w = in[i] * scale_ + (static_cast<float>(draws[i]) * kDrawScale + kHalfAndZero);
    clipped += static_cast<uint32_t>((w < 0.0f) | (w >= 256.0f));
    // (max with 0 first: a value that is not a number, which no finite
    // input makes, comes out as the range's end, not as undefined.)
    out[i] = static_cast<unsigned char>(static_cast<int32_t>(std::min(std::max(0.0f, w), 255.5f)));
  }
  clipped_ += clipped;
}

// Error feedback: each sample is offset by the filtered errors of the ones
// before, the offset limited to the room the dither leaves, so that the
// shaped noise never takes a sample past the ends of the range; only a
// signal outside that room itself clips.
void Quantiser::Shape(const float* in, size_t count, unsigned char* out) {
  int32_t draws[kChunk];
  Draw(draws, count);
  // The history in locals, and the newest error's term added last: the
  // older terms do not wait for the sample before.
  float e[kShaperTaps];
  std::copy(errors_, errors_ + kShaperTaps, e);
  uint32_t clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    float older = 0;
    for (unsigned k = kShaperTaps - 1; k > 0; --k) older += kShaper44100[k] * e[k];
    const float v = in[i] * scale_;
    clipped += (v < kLowest) | (v > kHighest);
    const float u = std::clamp(v - (older + kShaper44100[0] * e[0]), kLowest, kHighest);
    const int32_t q =
        static_cast<int32_t>(u + (static_cast<float>(draws[i]) * kDrawScale + kHalfAndZero));
    out[i] = static_cast<unsigned char>(q);
    for (unsigned k = kShaperTaps - 1; k > 0; --k) e[k] = e[k - 1];
    e[0] = static_cast<float>(q - 128) - u;
  }
  std::copy(e, e + kShaperTaps, errors_);
  clipped_ += clipped;
}

// The bytes of a run of silence that ended before it was long enough to be
// muted.
size_t Quantiser::Release(unsigned char* out) {
  const size_t n = run_ < silentRun_ ? run_ : 0;
  std::memcpy(out, held_, n);
  run_ = 0;
  return n;
}

size_t Quantiser::Gate(const float* in, const unsigned char* bytes, size_t count,
                       unsigned char* out) {
  const float limit = kSilentSteps / scale_;
  uint32_t silent = 0;
  for (size_t i = 0; i < count; ++i) silent += std::fabs(in[i]) <= limit;
  if (silent == 0) {
    const size_t made = run_ > 0 ? Release(out) : 0;
    std::memcpy(out + made, bytes, count);
    return made + count;
  }
  size_t made = 0;
  for (size_t i = 0; i < count; ++i) {
    if (std::fabs(in[i]) > limit) {
      if (run_ > 0) made += Release(out + made);
      out[made++] = bytes[i];
    } else if (run_ >= silentRun_) {
      out[made++] = 128;
    } else if (++run_ == silentRun_) {
      // The run is long enough: what was held and this sample are muted,
      // so this one's byte is never held (held_ has room for one less).
      std::memset(out + made, 128, run_);
      made += run_;
    } else {
      held_[run_ - 1] = bytes[i];
    }
  }
  return made;
}

size_t Quantiser::Run(const float* in, size_t count, unsigned char* out) {
  unsigned char bytes[kChunk];
  size_t made = 0;
  for (size_t at = 0; at < count; at += kChunk) {
    const size_t n = std::min(kChunk, count - at);
    if (dither_ == Dither::kShaped) {
      Shape(in + at, n, bytes);
    } else {
      Quantise(in + at, n, bytes);
    }
    made += Gate(in + at, bytes, n, out + made);
  }
  return made;
}

size_t Quantiser::Finish(unsigned char* out) {
  return Release(out);
}

// The bits of a float's magnitude order as the magnitudes do: the largest
// is found with integer maxima, which every vector unit has.
float PeakOf(const float* in, size_t count) {
  uint32_t most = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &in[i], sizeof bits);
    most = std::max(most, bits & 0x7FFFFFFFu);
  }
  float peak;
  std::memcpy(&peak, &most, sizeof peak);
  return peak;
}

void Levels::Add(const float* in, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(in[i]) * in[i];
  peak = std::max(peak, PeakOf(in, count));
  sumSquares += sum;
  samples += count;
}

}  // namespace zaiff
