// SPDX-License-Identifier: MIT
// What a file that holds no sound seems to be, from its first bytes, for the
// message that refuses it: "a PNG image", "text", "an empty file".
#ifndef ZAIFF_TOOLS_FILE_SIGNATURE_H
#define ZAIFF_TOOLS_FILE_SIGNATURE_H

#include <cstddef>
#include <string>

namespace zaiff {

std::string WhatItSeemsToBe(const unsigned char* bytes, size_t count);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_FILE_SIGNATURE_H
