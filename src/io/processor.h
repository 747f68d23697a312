// SPDX-License-Identifier: MIT
// What the system says of the processor, for the choice of a vectorised
// pass (convert/sample_flip.cpp). processor_posix.cpp and
// processor_win.cpp answer it; the build picks one.
#ifndef ZAIFF_IO_PROCESSOR_H
#define ZAIFF_IO_PROCESSOR_H

namespace zaiff {

// True where AVX2 instructions run: the processor has them and the system
// keeps their registers. Costs no CPUID: glibc 2.33 and later tell what
// their loader found at start (sys/platform/x86.h); without that, and on
// Windows, false, and the baseline vectors do.
bool OsRunsAvx2();

}  // namespace zaiff

#endif  // ZAIFF_IO_PROCESSOR_H
