// SPDX-License-Identifier: MIT
// The pass that moves a copy's samples from the reader's buffer into the
// writer's, flipping each one's top bit (aiff/aiff_format.h:
// FlipSignBitsInto), as wide as the processor runs it.
#ifndef ZAIFF_CONVERT_SAMPLE_FLIP_H
#define ZAIFF_CONVERT_SAMPLE_FLIP_H

#include <cstddef>

namespace zaiff {

using SampleFlip = void (*)(unsigned char* out, const unsigned char* in, size_t count);

// The widest pass this processor and its system run: AVX2 on x86-64 where
// the C library reports it usable, else the compiler's baseline vectors.
// in and out must not overlap; any alignment and count.
SampleFlip ChosenSampleFlip();

}  // namespace zaiff

#endif  // ZAIFF_CONVERT_SAMPLE_FLIP_H
