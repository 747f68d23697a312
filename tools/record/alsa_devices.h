// SPDX-License-Identifier: MIT
// What ALSA knows of the capture devices, for "record -l" and for saying why
// a device would not open.
#ifndef ZAIFF_TOOLS_ALSA_DEVICES_H
#define ZAIFF_TOOLS_ALSA_DEVICES_H

#include <cstdio>
#include <string>

namespace zaiff {

// Two sections on out. First the sound cards' capture devices, one indented
// line each. Then the PCM names that -D takes: each name alone on a line
// from column 0, its description on the lines below, indented. Scripts
// (shell completion) read the names from that second section.
void ListCaptureDevices(std::FILE* out);

// ALSA's own reason why the PCM name cannot be opened for capture, or ""
// when it opens now.
std::string CaptureOpenError(const std::string& device);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_ALSA_DEVICES_H
