// SPDX-License-Identifier: MIT
// One conversion of convert: a source to a destination, the one road every
// source goes (see conversion.cpp), and what came of it.
#ifndef ZAIFF_TOOLS_CONVERT_CONVERSION_H
#define ZAIFF_TOOLS_CONVERT_CONVERSION_H

#include <cstdint>
#include <string>

#include "sources/conversion_plan.h"  // Reduce

namespace zaiff {
namespace convert {

// convert's options, as the command line gave them.
struct Options {
  std::string directory;
  bool haveDirectory = false;
  bool force = false;
  bool noClobber = false;
  unsigned jobs = 0;  // 0: one per CPU
  uint32_t rate = 0;  // 0: the rule's
  Reduce reduce;
  bool reduceChanged = false;   // a reduction option was given
  unsigned transcodeFlags = 0;  // TranscodeRequest::flags
};

// One source and the destination it is converted into.
struct Job {
  std::string source;
  std::string destination;
  bool absent = false;  // known to be free: the destination is not looked up again
};

// kUnfaithful: refused, and --force's conversion of the source as the
// library reads it may be what the user wants; kRefused: for anything else.
// kSkipped: with --no-clobber in a batch, a destination that exists.
// kWarned: converted, with what is missing of the source told.
enum class Outcome : uint8_t { kConverted, kWarned, kSkipped, kUnfaithful, kRefused, kFailed };

// Says why file is refused ("refused: reason"); kRefused.
Outcome Refuse(const std::string& file, const std::string& reason);
// Says why file failed; kFailed.
Outcome Failed(const std::string& file, const std::string& reason);

// Converts job.source into job.destination, every message through the
// message functions (to the calling thread's sink, in a batch).
Outcome ConvertOne(const Job& job, const Options& options);

}  // namespace convert
}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERT_CONVERSION_H
