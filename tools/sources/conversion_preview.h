// SPDX-License-Identifier: MIT
// What info tells beyond a WAV or AIFF header: what convert would do with a
// file, and the sound a decoder reads in a file of any other kind.
#ifndef ZAIFF_TOOLS_CONVERSION_PREVIEW_H
#define ZAIFF_TOOLS_CONVERSION_PREVIEW_H

#include <string>

#include "conversion_plan.h"
#include "source_input.h"

namespace zaiff {

struct ConversionPreview {
  ConversionPlan plan;  // as convert would make it, with its rule's rate and dither
  std::string text;     // "converted as it is (byte-exact)", "transcoded: ...", "refused: why"
  // The file is neither WAV nor AIFF, and plan.facts is what the decoder read in it.
  bool decoded = false;
};

ConversionPreview PreviewConversion(const Source& source);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERSION_PREVIEW_H
