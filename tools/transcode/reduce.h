// SPDX-License-Identifier: MIT
// The arithmetic between the decoder and the 8-bit result: the mix of the
// channels, the levels of a sound, and the reduction of full-scale float
// samples to 8 bits. Pure functions over blocks of samples, with no I/O, so
// that they can be tested and measured on their own.
#ifndef ZAIFF_TOOLS_TRANSCODE_REDUCE_H
#define ZAIFF_TOOLS_TRANSCODE_REDUCE_H

#include <cstddef>
#include <cstdint>

namespace zaiff {

// The mean of the channels of count interleaved frames, into mono (which may
// be frames itself only when channels is 1). A sample that is not a finite
// number (a float file may hold any bits) becomes silence, before the
// resampler would spread it over its neighbours.
void Mix(const float* frames, size_t count, unsigned channels, float* mono);

enum class Dither {
  kTpdf,    // triangular, one step of 8 bits wide: the error is white and
            // independent of the signal
  kShaped,  // the same dither under error feedback that moves the noise out
            // of the band the ear hears best (at 44,100 Hz; TPDF at the others)
  kNone,    // each sample rounded to the nearest step
};

// The largest peak (full scale 1.0) the quantiser takes without a clipped
// sample: the rounding, and the dither's width of up to a step either way,
// leave the rest of the 8-bit range (126.5 of the 127 steps up; a little
// less, for the float arithmetic). The shaper keeps one step more, which its
// error is limited to, so that it never meets the ends.
constexpr double CeilingOf(Dither dither) {
  switch (dither) {
    case Dither::kTpdf:
      break;
    case Dither::kShaped:
      return 125.45 / 128.0;
    case Dither::kNone:
      return 127.45 / 128.0;
  }
  return 126.45 / 128.0;
}

// The most a sound is normalised by: 120 dB, beyond which it is the last
// bits of a 24-bit source's noise, and the gain's product with a sample
// would leave single precision.
constexpr double kMostGain = 1e6;

// The gain that puts peak at ceiling (full scale 1.0), at most kMostGain; 1
// for silence.
constexpr double NormalisingGain(double peak, double ceiling) {
  return peak <= 0 ? 1.0 : ceiling / peak < kMostGain ? ceiling / peak : kMostGain;
}

// A run of digital silence at least this long (at the quantiser's input)
// comes out as exact zeros; a shorter one keeps its dither.
constexpr unsigned kSilenceMilliseconds = 10;
// A sample within this fraction of one 8-bit step of zero counts as digital
// silence: far below the smallest sample of 16 bits (1/256 of a step), far
// above what the resampler's arithmetic leaves of zeros.
constexpr float kSilentSteps = 1.0f / 1024;

// Full scale +-1.0, times a gain, to unsigned 8-bit (128 is zero), counting
// the samples that clip. The generator is seeded the same for every file, so
// a result can be made again. Runs of silence are held back until it is
// known whether they are long enough to be muted: Run writes up to
// count + MostHeld() bytes.
class Quantiser {
 public:
  Quantiser(Dither dither, uint32_t rate, float gain = 1.0f);

  // Takes count samples, writes the bytes now known to out; returns how many.
  size_t Run(const float* in, size_t count, unsigned char* out);
  // The bytes still held back, at the end of the sound; returns how many.
  size_t Finish(unsigned char* out);

  static constexpr size_t kMostHeld = 44100 * kSilenceMilliseconds / 1000 - 1;
  size_t MostHeld() const { return silentRun_ - 1; }
  uint64_t clipped() const { return clipped_; }
  // False when shaping was asked for at a rate that has no shaper: TPDF then.
  bool shapes() const { return dither_ == Dither::kShaped; }

  // The order of the 44,100 Hz error-feedback filter.
  static constexpr unsigned kShaperTaps = 9;

 private:
  void Quantise(const float* in, size_t count, unsigned char* out);
  void Shape(const float* in, size_t count, unsigned char* out);
  size_t Gate(const float* in, const unsigned char* bytes, size_t count, unsigned char* out);
  void Draw(int32_t* out, size_t count);
  size_t Release(unsigned char* out);

  Dither dither_;
  float scale_;  // 128 times the gain
  size_t silentRun_;
  // Four generators, each drawing for every fourth sample, so that their
  // chains of shifts run side by side instead of one after the other.
  static constexpr unsigned kLanes = 4;
  uint64_t states_[kLanes] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull,
                              0xD6E8FEB86659FD93ull};
  unsigned lane_ = 0;  // the generator of the next sample
  uint64_t clipped_ = 0;
  // The silence now being seen: its length, and its bytes while it is
  // shorter than silentRun_. Not the last member, which GCC's bounds check
  // would take for a flexible array and not check.
  size_t run_ = 0;
  unsigned char held_[kMostHeld];
  // The shaper's last errors, newest first.
  float errors_[kShaperTaps] = {};
};

// The largest magnitude among count samples (finite ones: see Mix).
float PeakOf(const float* in, size_t count);

// The peak and the power of a sound, in full scale 1.0.
struct Levels {
  float peak = 0;
  double sumSquares = 0;
  uint64_t samples = 0;
  void Add(const float* in, size_t count);
};

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_TRANSCODE_REDUCE_H
