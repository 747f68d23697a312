// SPDX-License-Identifier: MIT
#include "reduce.h"

#include <cmath>

namespace zaiff {

void Mix(float* frames, size_t count, unsigned channels) {
  const float scale = 1.0f / static_cast<float>(channels);
  for (size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += frames[i * channels + c];
    frames[i] = std::isfinite(sum) ? sum * scale : 0.0f;
  }
}

void Quantiser::Run(const float* in, size_t count, unsigned char* out) {
  for (size_t i = 0; i < count; ++i) {
    double v = static_cast<double>(in[i]) * 128.0;
    if (dither_) v += Uniform() - Uniform();
    v = std::floor(v + 0.5);
    if (v > 127.0 || v < -128.0) {
      ++clipped_;
      v = v > 127.0 ? 127.0 : -128.0;
    }
    out[i] = static_cast<unsigned char>(static_cast<int>(v) + 128);
  }
}

double Quantiser::Uniform() {
  // xorshift64*: fast, and more than random enough for dither.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return static_cast<double>((state_ * 2685821657736338717ull) >> 11) * 0x1.0p-53;
}

}  // namespace zaiff
