// SPDX-License-Identifier: MIT
#include "conversion_preview.h"

namespace zaiff {

ConversionPreview PreviewConversion(const Source& source) {
  ConversionPreview preview;
  // info has no -r or --no-dither: convert's defaults are what it foretells.
  preview.plan = PlanConversion(source, 0);
  preview.text = DescribePlan(preview.plan, Dither::kTpdf);
  preview.decoded =
      source.header().kind == FileKind::kUnknown && preview.plan.kind != PlanKind::kRefused;
  if (preview.decoded) preview.incomplete = MeasureIncomplete(source, preview.plan);
  return preview;
}

}  // namespace zaiff
