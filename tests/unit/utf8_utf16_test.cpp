// SPDX-License-Identifier: MIT
// File names between bytes and UTF-16: well-formed UTF-8 becomes characters,
// every other byte an escape unit U+DC80..U+DCFF, and back; a UTF-16 name
// that is not the spelling of its bytes is refused, so no two UTF-16 names
// reach one file.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "text/utf8_utf16.h"

namespace zaiff_test {
namespace {

using zaiff::Utf16ToUtf8;
using zaiff::Utf8ToUtf16;

// Four hex digits and a space for each unit, so a failed comparison shows lone surrogates and
// escape units that could not be printed as text: u"a\xDCFF" gives "0061 DCFF ".
std::string Hex(const std::u16string& units) {
  std::string out;
  char unit[8];
  for (char16_t u : units) {
    std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(u));
    out += unit;
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Two digits, the space and the terminating NUL fill this exactly.
  char byte[4];
  for (char b : bytes) {
    // Where char is signed, 0xFF would widen to a negative int without the cast, and print as more
    // than two digits.
    std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(b));
    out += byte;
  }
  return out;
}

// The length is passed explicitly, so a NUL inside the name reaches the converter instead of
// ending the name early.
bool ToBytes(const std::u16string& units, std::string* bytes) {
  return Utf16ToUtf8(units.data(), units.size(), bytes);
}

// Each name's bytes and its one UTF-16 spelling, both ways.
struct Spelling {
  const char* what;
  std::string bytes;
  std::u16string units;
};

// An escape unit is 0xDC00 plus the byte: overlong C0 AF becomes DCC0 DCAF. Only the bytes that
// fit no character are escaped, so in C3 C3 A9 the first C3 becomes DCC3 and the remaining C3 A9
// is still read as U+00E9. Some literals are split in two because a hex escape takes every hex
// digit after it, and "\xC3a" would be read as one escape.
const Spelling kSpellings[] = {
    {"ASCII", "a b.wav", u"a b.wav"},
    {"two bytes", "\xC3\xA9", u"\u00E9"},
    {"the first two-byte character", "\xC2\x80", u"\u0080"},
    {"three bytes", "\xE6\x97\xA5", u"\u65E5"},
    {"the last of the BMP", "\xEF\xBF\xBF", u"\uFFFF"},
    {"four bytes, a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"the last code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"a lone 0xFF", "bad\xFF.wav", u"bad\xDCFF.wav"},
    {"a lone continuation byte", "\x80", u"\xDC80"},
    {"a lead byte before ASCII",
     "\xC3"
     "a",
     u"\xDCC3"
     u"a"},
    {"a lead byte before a character", "\xC3\xC3\xA9", u"\xDCC3\u00E9"},
    {"a continuation byte after a character", "\xC3\xA9\xA9", u"\u00E9\xDCA9"},
    {"overlong '/'", "bad\xC0\xAF", u"bad\xDCC0\xDCAF"},
    {"overlong in three bytes", "\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
    {"overlong in four bytes", "\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},
    {"an encoded high surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
    // The bytes that would encode an escape unit are escaped themselves.
    {"an encoded escape unit", "\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
    {"a lead byte no character has", "\xF8\x88\x80\x80\x80", u"\xDCF8\xDC88\xDC80\xDC80\xDC80"},
    {"cut short before ASCII",
     "\xE6\x97"
     "x",
     u"\xDCE6\xDC97"
     u"x"},
    {"cut short at the end", "a\xF0\x9F\x98", u"a\xDCF0\xDC9F\xDC98"},
};

TEST(Utf8Utf16, OneSpellingBothWays) {
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.what);
    std::u16string units;
    ASSERT_TRUE(Utf8ToUtf16(s.bytes, &units));
    EXPECT_EQ(Hex(units), Hex(s.units));
    std::string bytes;
    ASSERT_TRUE(ToBytes(s.units, &bytes));
    EXPECT_EQ(Hex(bytes), Hex(s.bytes));
  }
}

// Besides unpaired surrogates, this covers escapes that spell a valid character between them. DCC3
// DCA9 would give the bytes C3 A9, which already have the spelling U+00E9, so taking both would
// let two names reach one file.
TEST(Utf8Utf16, RefusesBadSpellings) {
  const struct {
    const char* what;
    std::u16string units;
  } refused[] = {
      {"a lone high surrogate", u"a\xD800z"},
      {"a high surrogate at the end", u"a\xDBFF"},
      {"a pair reversed", u"\xDE00\xD83D"},
      {"a low surrogate below the escapes", u"a\xDC00z"},
      {"the unit just below the escapes", u"\xDC7F"},
      {"an escaped ASCII byte", u"\xDC41"},
      {"a low surrogate above the escapes", u"\xDD00"},
      {"escapes that make \"\u00E9\"", u"\xDCC3\xDCA9"},
      {"escapes that make U+0080", u"\xDCC2\xDC80"},
      {"escapes that make \"\u20AC\"", u"x\xDCE2\xDC82\xDCAC"},
      {"escapes that make U+1F600", u"\xDCF0\xDC9F\xDC98\xDC80"},
      {"a NUL", std::u16string(u"a\0b", 3)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    std::string bytes;
    EXPECT_FALSE(ToBytes(r.units, &bytes)) << Hex(bytes);
  }
}

// The explicit length 3 keeps the NUL in the string; built from the bare literal it would end
// after "a".
TEST(Utf8Utf16, RefusesANul) {
  std::u16string units;
  EXPECT_FALSE(Utf8ToUtf16(std::string("a\0b", 3), &units));
}

TEST(Utf8Utf16, ShortNamesRoundTrip) {
  // All names of one and two bytes, and three over the bytes where UTF-8's
  // rules change.
  const unsigned char edges[] = {'a',  0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF, 0x9F, 0xA0, 0x8F, 0x90, 0xB2};
  std::vector<std::string> names;
  // Bytes start at 1 because a NUL is refused. The loops give 255 names of one byte and 255 x 255
  // of two; the 22 edge bytes add 22 x 22 x 22 of three.
  for (int a = 1; a < 256; ++a) {
    names.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 1; b < 256; ++b) names.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        names.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
  for (const std::string& name : names) {
    std::u16string units;
    std::string back;
    ASSERT_TRUE(Utf8ToUtf16(name, &units)) << Hex(name);
    ASSERT_TRUE(ToBytes(units, &back)) << Hex(name) << "-> " << Hex(units);
    ASSERT_EQ(back, name) << Hex(units);
  }
}

TEST(Utf8Utf16, NoTwoSpellingsNameOneFile) {
  // Every UTF-16 name of up to three units over characters, escapes and
  // surrogates; the bytes of those taken must all differ.
  const char16_t alphabet[] = {u'a',   0x00E9, 0x0080, 0x20AC, 0xD83D, 0xDE00, 0xDC00,
                               0xDC7F, 0xDC80, 0xDCA9, 0xDCAC, 0xDCC2, 0xDCC3, 0xDCE2,
                               0xDC82, 0xDCF0, 0xDC9F, 0xDCFF, 0xDCED, 0xDCB2};
  std::vector<std::u16string> names{u""};
  // Each pass extends only the names the previous pass added, adding 20, then 400, then 8000. The
  // end is fixed before the inner loop because the vector grows while it is being read.
  for (size_t length = 0, from = 0; length < 3; ++length) {
    const size_t to = names.size();
    for (size_t i = from; i < to; ++i)
      for (char16_t u : alphabet) names.push_back(names[i] + u);
    from = to;
  }
  std::map<std::string, std::u16string> owner;
  size_t taken = 0;
  for (const std::u16string& name : names) {
    std::string bytes;
    if (!ToBytes(name, &bytes)) continue;
    ++taken;
    // When the bytes are already present, emplace keeps the earlier entry and returns it, so the
    // message can show both names.
    const auto [at, fresh] = owner.emplace(bytes, name);
    EXPECT_TRUE(fresh) << Hex(name) << "and " << Hex(at->second) << "both name " << Hex(bytes);
  }
  // A converter that refused nearly everything would never produce a clash, so more than half of
  // the 8421 names must be taken.
  EXPECT_GT(taken, names.size() / 2) << "too few names taken for the check to mean anything";
}

}  // namespace
}  // namespace zaiff_test
