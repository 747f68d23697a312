// SPDX-License-Identifier: MIT
// What a file that holds no sound seems to be, from its first bytes, for the
// message that refuses it: "a PNG image", "text", "an empty file".
#ifndef ZAIFF_TOOLS_FILE_SIGNATURE_H
#define ZAIFF_TOOLS_FILE_SIGNATURE_H

#include <cstddef>
#include <string>

namespace zaiff {

std::string WhatItSeemsToBe(const unsigned char* bytes, size_t count);

// True when the first bytes show a file no decoder finds sound in (text, an
// image, an archive, an executable): refused from them alone, before the
// rest of a stream is read or kept anywhere.
bool HoldsNoSound(const unsigned char* bytes, size_t count);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_FILE_SIGNATURE_H
