// SPDX-License-Identifier: MIT
// A batch of convert: many sources into one directory, each planned, the
// ones onto one destination chained, converted on several threads, and
// their messages printed in the sources' order.
#ifndef ZAIFF_TOOLS_CONVERT_BATCH_H
#define ZAIFF_TOOLS_CONVERT_BATCH_H

#include <string>

#include "common/cli_common.h"
#include "conversion.h"

namespace zaiff {
namespace convert {

struct Tally {
  unsigned converted = 0, warned = 0, skipped = 0, refused = 0, failed = 0;
  bool forceWouldHelp = false;

  void Add(Outcome outcome) {
    if (outcome == Outcome::kConverted) ++converted;
    if (outcome == Outcome::kWarned) ++warned;
    if (outcome == Outcome::kSkipped) ++skipped;
    if (outcome == Outcome::kUnfaithful || outcome == Outcome::kRefused) ++refused;
    if (outcome == Outcome::kFailed) ++failed;
    if (outcome == Outcome::kUnfaithful) forceWouldHelp = true;
  }
};

// Converts each of sources into directory.
Tally ConvertInto(const std::string& directory, const Args& sources, const Options& options);

}  // namespace convert
}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERT_BATCH_H
