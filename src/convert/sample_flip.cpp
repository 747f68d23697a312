// SPDX-License-Identifier: MIT
// The few bytes before out's first 32-byte boundary go first, so that every
// vector store is aligned: the loads are then the ones the copy's 10-byte
// shift leaves unaligned, which costs less.
//
// The AVX2 build is chosen when a copy starts, from what the C library's
// loader found out about the processor at start (io/processor.h), not by
// target_clones: their resolver runs at every start of the program, while
// it is relocated, and libgcc's detection behind it asks the processor
// anew, CPUID after CPUID, each a trap to the hypervisor in a virtual
// machine. Nor does anything here run before main, so ThreadSanitizer's
// runtime is up whenever it does.
#include "convert/sample_flip.h"

#include <cstdint>

#include "aiff/aiff_format.h"
#include "io/processor.h"

// Where the compiler can build a function for AVX2 alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZAIFF_FLIP_AVX2 1
#endif

namespace zaiff {
namespace {

inline __attribute__((always_inline)) void FlipAligned(unsigned char* __restrict out,
                                                       const unsigned char* __restrict in,
                                                       size_t count) {
  constexpr uintptr_t kVectorBytes = 32;
  const auto head = static_cast<size_t>(-reinterpret_cast<uintptr_t>(out) & (kVectorBytes - 1));
  if (count <= head) {  // no boundary within reach: no aligned part at all
    FlipSignBitsInto(out, in, count);
    return;
  }
  FlipSignBitsInto(out, in, head);
  auto* aligned = static_cast<unsigned char*>(__builtin_assume_aligned(out + head, kVectorBytes));
  FlipSignBitsInto(aligned, in + head, count - head);
}

void FlipBaseline(unsigned char* __restrict out, const unsigned char* __restrict in, size_t count) {
  FlipAligned(out, in, count);
}

#ifdef ZAIFF_FLIP_AVX2
__attribute__((target("avx2"))) void FlipAvx2(unsigned char* __restrict out,
                                              const unsigned char* __restrict in, size_t count) {
  FlipAligned(out, in, count);
}
#endif

}  // namespace

SampleFlip ChosenSampleFlip() {
#ifdef ZAIFF_FLIP_AVX2
  if (OsRunsAvx2()) return FlipAvx2;
#endif
  return FlipBaseline;
}

}  // namespace zaiff
