// SPDX-License-Identifier: MIT
// The copy's flip as the processor runs it (AVX2 where it can): the same
// bytes as the plain loop for every length around the vectors' widths and
// every alignment of either side, and nothing written outside the count.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "aiff/aiff_format.h"
#include "convert/sample_flip.h"

namespace zaiff_test {
namespace {

TEST(SampleFlip, EveryLengthAndAlignment) {
  const size_t lengths[] = {0,  1,  2,   15,  16,  17,  31,   32,   33,   63,   64,
                            65, 95, 127, 128, 129, 255, 1000, 4096, 4127, 65549};
  constexpr size_t kGuard = 64;
  constexpr unsigned char kUntouched = 0x5a;
  const zaiff::SampleFlip flip = zaiff::ChosenSampleFlip();
  ASSERT_NE(flip, nullptr);
  for (const size_t count : lengths) {
    std::vector<unsigned char> in(count + 2 * kGuard);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 37 + 11);
    for (size_t outOffset = 0; outOffset < 32; ++outOffset) {
      for (const size_t inOffset : {size_t{0}, size_t{1}, size_t{10}, size_t{31}}) {
        SCOPED_TRACE(std::to_string(count) + " bytes, out +" + std::to_string(outOffset) +
                     ", in +" + std::to_string(inOffset));
        // Over-allocated so that out can start at any offset from a
        // 64-byte boundary.
        std::vector<unsigned char> block(count + 2 * kGuard + 64, kUntouched);
        const auto base = reinterpret_cast<uintptr_t>(block.data());
        unsigned char* out = block.data() + ((64 - base % 64) % 64) + kGuard + outOffset;
        const unsigned char* from = in.data() + inOffset;
        std::vector<unsigned char> expected(count);
        zaiff::FlipSignBitsInto(expected.data(), from, count);
        flip(out, from, count);
        ASSERT_EQ(std::vector<unsigned char>(out, out + count), expected);
        for (unsigned char* p = block.data(); p < block.data() + block.size(); ++p) {
          if (p >= out && p < out + count) continue;
          ASSERT_EQ(*p, kUntouched) << "written at " << (p - out);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zaiff_test
