// SPDX-License-Identifier: MIT
#include "io/processor.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// The header is written in C: its inline functions return _Bool, which
// GCC's C++ takes and clang's does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define ZAIFF_HAVE_PLATFORM_X86 1
#endif
#endif

namespace zaiff {

bool OsRunsAvx2() {
#ifdef ZAIFF_HAVE_PLATFORM_X86
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return false;
#endif
}

}  // namespace zaiff
