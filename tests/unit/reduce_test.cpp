// SPDX-License-Identifier: MIT
// The mix and the reduction to 8 bits on their own: the mean of the
// channels, the dither's statistics, the muting of digital silence and its
// edges across blocks, the ceiling that normalising aims at, and the
// shaper's limit near full scale.
#include "reduce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zaiff {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Starting off zero, so that no sample of it is digital silence.
std::vector<float> Sine(size_t count, double peak, double frequency, uint32_t rate) {
  std::vector<float> x(count);
  for (size_t i = 0; i < count; ++i) {
    x[i] = static_cast<float>(peak *
                              std::sin(2 * kPi * frequency * static_cast<double>(i) / rate + 0.5));
  }
  return x;
}

// The whole of in through q, block samples at a time, and what it holds back.
std::vector<int> Reduce(Quantiser& q, const std::vector<float>& in, size_t block = 4096) {
  std::vector<unsigned char> out(block + q.MostHeld());
  std::vector<int> all;
  for (size_t at = 0; at < in.size(); at += block) {
    const size_t n = std::min(block, in.size() - at);
    const size_t made = q.Run(in.data() + at, n, out.data());
    EXPECT_LE(made, n + q.MostHeld());
    for (size_t i = 0; i < made; ++i) all.push_back(out[i] - 128);
  }
  const size_t made = q.Finish(out.data());
  for (size_t i = 0; i < made; ++i) all.push_back(out[i] - 128);
  return all;
}

TEST(Reduce, MixMeanNonFiniteSilent) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    unsigned channels;
    std::vector<float> frames;
    std::vector<float> mono;
  };
  const Case cases[] = {
      {1, {0.5f, nan, -inf, -0.25f}, {0.5f, 0, 0, -0.25f}},
      {2, {0.5f, 0.25f, nan, 0.5f, inf, 0.1f, 3e38f, 3e38f, -1, 1}, {0.375f, 0, 0, 0, 0}},
      {3, {0.3f, 0.3f, 0.3f, inf, -inf, 0, 0.9f, 0, 0}, {0.3f, 0, 0.3f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::vector<float> mono(c.mono.size(), 99.0f);
    Mix(c.frames.data(), mono.size(), c.channels, mono.data());
    for (size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.mono[i]) << i;
  }
}

// TPDF of one step: no offset, the power of a step's uniform rounding error
// and of the dither (1/12 + 1/6 of a step squared), the same bytes for the
// same input, and rounding alone with none.
TEST(Reduce, DitherUnbiasedRepeatable) {
  const std::vector<float> in(200000, 0.3f / 128);
  Quantiser a(Dither::kTpdf, 44100), b(Dither::kTpdf, 44100), none(Dither::kNone, 44100);
  const std::vector<int> out = Reduce(a, in);
  EXPECT_EQ(out, Reduce(b, in));
  double sum = 0, power = 0;
  for (int v : out) sum += v - 0.3, power += (v - 0.3) * (v - 0.3);
  EXPECT_NEAR(sum / out.size(), 0.0, 0.01);
  EXPECT_NEAR(power / out.size(), 0.25, 0.0125);
  EXPECT_EQ(Reduce(none, in), std::vector<int>(in.size(), 0));
}

// A run of digital silence of at least the minimum comes out as exact
// zeros wherever the blocks fall; a shorter one keeps its dither; the sound
// around either gets the bytes it would get with no silence near (and the
// held bytes come out in their place).
TEST(Reduce, SilenceRunsMuted) {
  struct Case {
    const char* what;
    Dither dither;
    uint32_t rate;
    size_t run;
    size_t block;
    bool muted;
  };
  const Case cases[] = {
      {"the minimum", Dither::kTpdf, 44100, 441, 4096, true},
      {"one short", Dither::kTpdf, 44100, 440, 4096, false},
      {"across small blocks", Dither::kTpdf, 44100, 2000, 7, true},
      {"short, across blocks", Dither::kTpdf, 44100, 300, 64, false},
      {"shaped", Dither::kShaped, 44100, 441, 100, true},
      {"11025 Hz", Dither::kTpdf, 11025, 110, 33, true},
      {"11025 Hz, short", Dither::kTpdf, 11025, 109, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> tone = Sine(500, 0.3, 1000, c.rate);
    for (bool atEnd : {false, true}) {
      std::vector<float> in = tone;
      in.insert(in.end(), c.run, 0.0f);
      if (!atEnd) in.insert(in.end(), tone.begin(), tone.end());
      // The same sound with the run barely above silence: dithered throughout.
      std::vector<float> faint = in;
      for (size_t i = 0; i < c.run; ++i) faint[tone.size() + i] = 0.01f / 128;
      Quantiser q(c.dither, c.rate), reference(c.dither, c.rate);
      const std::vector<int> out = Reduce(q, in, c.block);
      const std::vector<int> dithered = Reduce(reference, faint, c.block);
      ASSERT_EQ(out.size(), in.size());
      size_t zeros = 0;
      for (size_t i = 0; i < in.size(); ++i) {
        const bool inRun = i >= tone.size() && i < tone.size() + c.run;
        if (inRun) {
          zeros += out[i] == 0;
          EXPECT_LE(std::abs(out[i]), 1) << i;
        } else if (c.dither != Dither::kShaped || i < tone.size()) {
          // (the shaper's errors after a muted run are those of its dither)
          EXPECT_EQ(out[i], dithered[i]) << i;
        }
      }
      if (c.muted) {
        EXPECT_EQ(zeros, c.run);
      } else {
        // TPDF of one step rounds zero to +-1 a quarter of the time.
        EXPECT_NEAR(static_cast<double>(c.run - zeros) / c.run, 0.25, 0.1);
      }
    }
  }
}

// A sine normalised to the ceiling clips nowhere, at any rate and with any
// dither; 2 % above it, the ends of the range are met.
TEST(Reduce, CeilingLeavesNoClip) {
  struct Case {
    Dither dither;
    uint32_t rate;
  };
  const Case cases[] = {{Dither::kTpdf, 44100}, {Dither::kTpdf, 11025},   {Dither::kShaped, 44100},
                        {Dither::kNone, 22050}, {Dither::kShaped, 22050}, {Dither::kNone, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dither) * 100000 + c.rate);
    const std::vector<float> in = Sine(3 * c.rate, 0.5, 997, c.rate);
    const double gain = NormalisingGain(0.5, CeilingOf(c.dither));
    Quantiser at(c.dither, c.rate, static_cast<float>(gain));
    Reduce(at, in);
    EXPECT_EQ(at.clipped(), 0u);
    Quantiser above(c.dither, c.rate, static_cast<float>(gain * 1.02));
    Reduce(above, in);
    EXPECT_GT(above.clipped(), 0u);
  }
}

// The shaped error: at 44,100 Hz it is no longer white (the F-weighted
// filter leaves it strongly anti-correlated from one sample to the next),
// and a -1 dBFS sine is not clipped, however large the shaped error grows;
// at 22,050 Hz there is no shaper, and the bytes are TPDF's.
TEST(Reduce, ShapedLimitedNearFull) {
  const double peak = std::pow(10.0, -1.0 / 20);
  const std::vector<float> in = Sine(3 * 44100, peak, 1000, 44100);
  Quantiser shaped(Dither::kShaped, 44100), tpdf(Dither::kTpdf, 44100);
  ASSERT_TRUE(shaped.shapes());
  const std::vector<int> out = Reduce(shaped, in);
  EXPECT_EQ(shaped.clipped(), 0u);
  // The most the 9-tap filter can add to errors of at most 1.5 steps.
  double most = 0;
  for (size_t i = 0; i < out.size(); ++i) most = std::max(most, std::fabs(out[i] - in[i] * 128.0));
  EXPECT_LT(most, 34.0);
  auto lagOne = [&](const std::vector<int>& y) {
    double c0 = 0, c1 = 0, last = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const double e = y[i] - in[i] * 128.0;
      c0 += e * e, c1 += e * last, last = e;
    }
    return c1 / c0;
  };
  EXPECT_LT(lagOne(out), -0.5);
  EXPECT_NEAR(lagOne(Reduce(tpdf, in)), 0.0, 0.02);

  const std::vector<float> low = Sine(22050, 0.5, 1000, 22050);
  Quantiser noShaper(Dither::kShaped, 22050), white(Dither::kTpdf, 22050);
  EXPECT_FALSE(noShaper.shapes());
  EXPECT_EQ(Reduce(noShaper, low), Reduce(white, low));
}

}  // namespace
}  // namespace zaiff
