// SPDX-License-Identifier: MIT
// The arithmetic between the decoder and the 8-bit result: the mix of the
// channels and the reduction of full-scale float samples to 8 bits. Pure
// functions over blocks of samples, with no I/O, so that they can be tested
// and measured on their own.
#ifndef ZAIFF_TOOLS_TRANSCODE_REDUCE_H
#define ZAIFF_TOOLS_TRANSCODE_REDUCE_H

#include <cstddef>
#include <cstdint>

namespace zaiff {

// The mean of the channels, frame by frame, in place: frames holds count
// interleaved frames, and its first count samples the mono result. A sample
// that is not a number (a float file may hold any bits) becomes silence,
// before the resampler would spread it over its neighbours.
void Mix(float* frames, size_t count, unsigned channels);

// Triangular dither of one step of 8 bits, from two uniform values; the
// generator is seeded the same for every file, so a result can be made again.
class Quantiser {
 public:
  explicit Quantiser(bool dither) : dither_(dither) {}

  // Full scale +-1.0 to unsigned 8-bit, counting the samples that clip.
  void Run(const float* in, size_t count, unsigned char* out);

  uint64_t clipped() const { return clipped_; }

 private:
  double Uniform();

  bool dither_;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
  uint64_t clipped_ = 0;
};

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_REDUCE_H
