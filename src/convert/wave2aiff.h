// SPDX-License-Identifier: MIT
// The conversion's entry for a source its caller has open already: the
// command-line tool, which has looked at the file's first bytes to decide
// how to convert it, hands over the open file and those bytes, so that the
// file is neither opened nor read twice. Not exported: the tool links the
// library's code into itself.
#ifndef ZAIFF_CONVERT_WAVE2AIFF_H
#define ZAIFF_CONVERT_WAVE2AIFF_H

#include <cstddef>
#include <cstdint>

#include "zorvaneaiff.h"

namespace zaiff {

struct OpenSource {
  intptr_t handle;             // open for reading; the caller's, never closed here
  int64_t length;              // a regular file's length when start was read, else -1
  const unsigned char* start;  // the file's first startBytes bytes
  size_t startBytes;
  // The one read that gave start asked for more and stopped at length: it
  // met the file's end, so start is the whole file as it was at that read.
  bool metEnd;
};

// Converts source to the file at destinationPath as Wave2Aiff converts a
// file it opens itself, by the same rules. Returns Wave2Aiff's result code;
// *cause is the system's code for any result but AIFF_OK, where Wave2Aiff
// would set errno.
int32_t ConvertOpenSource(const OpenSource& source, const AIFFWChar* destinationPath, int* cause);

}  // namespace zaiff

#endif  // ZAIFF_CONVERT_WAVE2AIFF_H
