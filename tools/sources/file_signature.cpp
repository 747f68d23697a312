// SPDX-License-Identifier: MIT
#include "file_signature.h"

#include <cstdio>
#include <cstring>

#include "common/cli_common.h"

namespace zaiff {
namespace {

struct Signature {
  size_t offset;
  const char* magic;
  size_t length;
  const char* name;
  bool mayHoldSound;  // a container a decoder may find sound in (a video's)
};

#define ZAIFF_MAGIC(text) text, sizeof(text) - 1

const Signature kSignatures[] = {
    {0, ZAIFF_MAGIC("\x89PNG\r\n\x1a\n"), "a PNG image", false},
    {0, ZAIFF_MAGIC("\xff\xd8\xff"), "a JPEG image", false},
    {0, ZAIFF_MAGIC("GIF8"), "a GIF image", false},
    {0, ZAIFF_MAGIC("%PDF"), "a PDF document", false},
    {0, ZAIFF_MAGIC("PK\x03\x04"), "a ZIP archive", false},
    {0, ZAIFF_MAGIC("\x1f\x8b"), "gzip-compressed data", false},
    {0, ZAIFF_MAGIC("BZh"), "bzip2-compressed data", false},
    {0,
     ZAIFF_MAGIC("\xfd"
                 "7zXZ"),
     "xz-compressed data", false},
    {0, ZAIFF_MAGIC("\x28\xb5\x2f\xfd"), "zstd-compressed data", false},
    {0,
     ZAIFF_MAGIC("\x7f"
                 "ELF"),
     "an executable (ELF)", false},
    {0, ZAIFF_MAGIC("MThd"), "a MIDI file (notes, not sound)", false},
    {8, ZAIFF_MAGIC("AVI "), "an AVI video", true},
    {8, ZAIFF_MAGIC("WEBP"), "a WebP image", false},
    {4, ZAIFF_MAGIC("ftyp"), "an MP4 or QuickTime file", true},
    {0, ZAIFF_MAGIC("\x1a\x45\xdf\xa3"), "a Matroska or WebM file", true},
};

#undef ZAIFF_MAGIC

bool Matches(const Signature& s, const unsigned char* bytes, size_t count) {
  return count >= s.offset + s.length && std::memcmp(bytes + s.offset, s.magic, s.length) == 0;
}

// Well-formed UTF-8 without control characters other than white space; a
// character cut by the end of the bytes given does not count against it.
bool LooksLikeText(const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count;) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(bytes + i, count - i, &cp);
    if (length == 0) return count - i < 4 && bytes[i] >= 0xC0;
    if (cp < 0x20 && cp != '\n' && cp != '\r' && cp != '\t' && cp != '\f') return false;
    if (cp == 0x7F) return false;
    i += length;
  }
  return true;
}

// A magic number in letters ("wvpk"): shown as it is. Anything else is
// shown in hex, since it may hold a cut character or a control byte.
bool PrintableAscii(const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool HoldsNoSound(const unsigned char* bytes, size_t count) {
  if (count == 0) return false;  // an empty stream: the decoder says so itself
  for (const Signature& s : kSignatures) {
    if (Matches(s, bytes, count)) return !s.mayHoldSound;
  }
  return LooksLikeText(bytes, count < 512 ? count : 512);
}

std::string WhatItSeemsToBe(const unsigned char* bytes, size_t count) {
  if (count == 0) return "an empty file";
  for (const Signature& s : kSignatures) {
    if (Matches(s, bytes, count)) return s.name;
  }
  const size_t looked = count < 512 ? count : 512;
  if (LooksLikeText(bytes, looked)) return "text";
  if (count >= 4 && PrintableAscii(bytes, 4)) {
    return "data of no kind known here (it starts with \"" +
           std::string(reinterpret_cast<const char*>(bytes), 4) + "\")";
  }
  std::string start;
  for (size_t i = 0; i < count && i < 4; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    start += hex;
  }
  return "data of no kind known here (it starts with " + start + ")";
}

}  // namespace zaiff
