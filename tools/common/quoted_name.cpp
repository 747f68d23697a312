// SPDX-License-Identifier: MIT
#include "quoted_name.h"

#include <cstdio>

#include "text/utf8_utf16.h"

namespace zaiff {
namespace {

// C0 controls, DEL and the C1 controls, which terminals also obey.
bool IsControl(uint32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0);
}

// The escape $'...' gives a byte: a letter for the usual controls, else octal.
std::string Escaped(unsigned char byte) {
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  char octal[8];
  // Three digits are written even for small bytes, so that a digit after the control stays out of
  // the escape: ESC followed by "3" becomes \0333.
  std::snprintf(octal, sizeof octal, "\\%03o", byte);
  return octal;
}

bool NeedsQuoting(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(s + i, n - i, &cp);
    if (length == 0 || IsControl(cp)) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string QuotedName(const std::string& name) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  if (!NeedsQuoting(s, n)) return name;
  std::string out = "$'";
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(s + i, n - i, &cp);
    if (length == 0) {
      // A byte that does not decode is escaped alone and decoding resumes at the next one, so one
      // bad byte does not hide the valid text after it.
      out += Escaped(s[i++]);
    } else if (IsControl(cp)) {
      // Each byte of the sequence is escaped, as a C1 control takes two in UTF-8: U+009B becomes
      // \302\233.
      for (size_t k = 0; k < length; ++k) out += Escaped(s[i + k]);
      i += length;
    } else {
      // Within $'...' a bare quote would end the form and a backslash would start an escape.
      if (cp == '\'' || cp == '\\') out += '\\';
      out.append(name, i, length);
      i += length;
    }
  }
  return out + "'";
}

}  // namespace zaiff
