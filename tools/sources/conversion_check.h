// SPDX-License-Identifier: MIT
// What the library's conversion would make of a WAV file that it does not
// represent: the library takes the rate from byte 24 and the sample count
// from byte 40, declares one of three rates, and turns every byte after the
// first 44 into an 8-bit mono sample. Each fault found is one line that
// names what the AIFF file would get wrong.
#ifndef ZAIFF_TOOLS_CONVERSION_CHECK_H
#define ZAIFF_TOOLS_CONVERSION_CHECK_H

#include <string>
#include <vector>

#include "header_reader.h"

namespace zaiff {

// moreThanRead: the source goes on past the bytes measured (a stream that
// was not kept whole), so its length is at least fileLength + 1.
std::vector<std::string> ConversionFaults(const HeaderInfo& header, bool moreThanRead);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERSION_CHECK_H
