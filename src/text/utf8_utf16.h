// SPDX-License-Identifier: MIT
// File names between UTF-16, as the library takes them, and the bytes a
// POSIX file system stores, as UTF-8. No I/O and no state: the library's
// file layer and the command-line tool both convert through these.
//
// A name on Linux is any bytes but '/' and NUL, so not every name is UTF-8.
// A byte that does not begin (or belong to) a well-formed sequence, which
// can only be one of 0x80..0xFF, stands for itself as the lone surrogate
// U+DC00 + byte, U+DC80..U+DCFF, as Python's "surrogateescape" does; so
// every name has a UTF-16 spelling and comes back from it unchanged.
//
// The other way, a UTF-16 name is taken only if it is the spelling of its
// bytes: converting the bytes back must give the very same units. That
// refuses (so two UTF-16 names never name one file):
// - a lone surrogate outside U+DC80..U+DCFF (U+D800..U+DBFF alone, U+DC00..
//   U+DC7F: no byte of a name is escaped to them);
// - escaped bytes that reassemble into well-formed UTF-8, with each other:
//   U+DCC3 U+DCA9 would be the bytes C3 A9, which are "é", U+00E9, and
//   "é" already names that file. An escaped byte beside a character is
//   never read as part of it, since every character's bytes are complete.
// Strict UTF-8 throughout: overlong forms, encoded surrogates (ED A0 80)
// and code points past U+10FFFF are not characters here, so their bytes
// are escaped one by one like any other byte that is not UTF-8.
#ifndef ZAIFF_TEXT_UTF8_UTF16_H
#define ZAIFF_TEXT_UTF8_UTF16_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "zorvaneaiff.h"

namespace zaiff {

// The code point at s (n bytes left) and the bytes it takes, or 0 when they
// are not well-formed UTF-8 (overlong, a surrogate, past U+10FFFF, cut short).
inline size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* codePoint) {
  if (n == 0) return 0;
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  // A continuation byte, or a lead byte that no character has, begins nothing.
  const size_t extra = lead >= 0xF8   ? 0
                       : lead >= 0xF0 ? 3
                       : lead >= 0xE0 ? 2
                       : lead >= 0xC0 ? 1
                                      : 0;
  if (extra == 0 || extra > n - 1) return 0;
  uint32_t cp = lead & (0x3Fu >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[k] & 0x3Fu);
  }
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return extra + 1;
}

// The unit that stands for a byte no character begins with is this plus the
// byte.
constexpr uint32_t kEscapedByteBase = 0xDC00;

inline void AppendUtf16(uint32_t cp, std::basic_string<AIFFWChar>* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<AIFFWChar>(cp));
    return;
  }
  cp -= 0x10000;
  out->push_back(static_cast<AIFFWChar>(0xD800 + (cp >> 10)));
  out->push_back(static_cast<AIFFWChar>(0xDC00 + (cp & 0x3FF)));
}

inline void AppendUtf8(uint32_t cp, std::string* out) {
  const size_t extra = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
  out->push_back(static_cast<char>(kLead[extra] | cp >> (6 * extra)));
  for (size_t k = extra; k > 0; --k)
    out->push_back(static_cast<char>(0x80 | (cp >> (6 * (k - 1)) & 0x3F)));
}

// Bytes to UTF-16, escaping each byte that is not UTF-8. False only for a
// NUL, which would end the name early; every other byte string converts.
inline bool Utf8ToUtf16(const std::string& bytes, std::basic_string<AIFFWChar>* out) {
  out->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    size_t length = DecodeUtf8(s + i, bytes.size() - i, &cp);
    if (length == 0) {
      cp = kEscapedByteBase + s[i];  // 0x80..0xFF: every ASCII byte decodes
      length = 1;
    }
    if (cp == 0) return false;
    AppendUtf16(cp, out);
    i += length;
  }
  return true;
}

// UTF-16 (units of it, escaped bytes allowed) to the bytes of a name. False
// for what the rule above refuses, and for a NUL.
inline bool Utf16ToUtf8(const AIFFWChar* text, size_t units, std::string* out) {
  out->clear();
  bool escaped = false;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = text[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    if (high && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF) {
      out->push_back(static_cast<char>(cp - kEscapedByteBase));
      escaped = true;
      continue;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) {
      return false;
    }
    AppendUtf8(cp, out);
  }
  // Characters alone always spell their bytes; escaped bytes may not.
  if (!escaped) return true;
  std::basic_string<AIFFWChar> back;
  return Utf8ToUtf16(*out, &back) && back.size() == units &&
         std::char_traits<AIFFWChar>::compare(back.data(), text, units) == 0;
}

}  // namespace zaiff

#endif  // ZAIFF_TEXT_UTF8_UTF16_H
