// SPDX-License-Identifier: MIT
// The maths library's log10, pow and sqrt for the levels and gains, which
// only a source that is decoded needs: libm is loaded at their first call,
// not at the tool's start, where loading it cost every conversion of the
// library's own input a tenth of its whole run (docs/performance.md,
// start-up). The functions are libm's own, so results are the same to the
// bit as a linked call's.
#ifndef ZAIFF_TOOLS_COMMON_LEVEL_MATHS_H
#define ZAIFF_TOOLS_COMMON_LEVEL_MATHS_H

namespace zaiff {

// NaN when libm cannot be loaded. Every caller has probed or decoded its
// source through the transcoding module first, which links libm, so the
// load only finds it there.
double Log10(double x);
double Pow(double x, double y);
double Sqrt(double x);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_COMMON_LEVEL_MATHS_H
