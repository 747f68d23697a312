// SPDX-License-Identifier: MIT
// UTF-16 paths: characters beyond ASCII and beyond the BMP reach the file
// system as UTF-8, the escape units U+DC80..U+DCFF as the bytes they stand
// for, and a path that spells no name, or another name's bytes, opens
// nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace zaiff_test {
namespace {

struct NameCase {
  const char* name;
  std::u16string source;
  std::u16string destination;
  std::string sourceOnDisk;  // UTF-8 bytes, written out
  std::string destinationOnDisk;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

const NameCase kNames[] = {
    {"Latin", u"caf\u00e9.wav", u"\u00e9t\u00e9.aiff", "caf\xC3\xA9.wav", "\xC3\xA9t\xC3\xA9.aiff"},
    {"Japanese", u"\u65e5\u672c.wav", u"\u97f3\u65e5\u672c.aiff", "\xE6\x97\xA5\xE6\x9C\xAC.wav",
     "\xE9\x9F\xB3\xE6\x97\xA5\xE6\x9C\xAC.aiff"},
    // U+1F600 is the surrogate pair D83D DE00.
    {"BeyondTheBmp", u"\xD83D\xDE00.wav", u"x\xD83D\xDE00y.aiff", "\xF0\x9F\x98\x80.wav",
     "x\xF0\x9F\x98\x80y.aiff"},
    {"Mixed", u"\u00e9\u65e5\xD83D\xDE00.wav", u"\xD83D\xDE00\u65e5\u00e9.aiff",
     "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80.wav", "\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9.aiff"},
};

// Names that are not UTF-8, with each byte that is not escaped.
const NameCase kEscapedNames[] = {
    {"FFAnd80", u"bad\xDCFF\xDC80.wav", u"x\xDC80\xDCFF.aiff", "bad\xFF\x80.wav", "x\x80\xFF.aiff"},
    {"Overlong", u"\xDCC0\xDCAF.wav", u"y\xDCC0\xDCAF.aiff", "\xC0\xAF.wav", "y\xC0\xAF.aiff"},
    {"CutShort", u"\xDCE6\xDC97\u00e9.wav", u"\u00e9\xDCA9.aiff", "\xE6\x97\xC3\xA9.wav",
     "\xC3\xA9\xA9.aiff"},
};

class Names : public ScratchDir, public ::testing::WithParamInterface<NameCase> {
 protected:
  std::u16string Wide(const std::u16string& name) const { return U16(Dir() + "/") + name; }
  void ExpectConverted(const NameCase& c);
};

class Escaped : public Names {};

TEST_P(Names, AsUtf8) {
  const NameCase& c = GetParam();
  ASSERT_EQ(U16(c.sourceOnDisk), c.source) << "the table's two spellings disagree";
  ExpectConverted(c);
}

TEST_P(Escaped, AsBytes) {
  ExpectConverted(GetParam());
}

void Names::ExpectConverted(const NameCase& c) {
  const Bytes samples = Ramp(300);
  ASSERT_TRUE(WriteFileBytes(Path(c.sourceOnDisk), WavBytes(22050, 300, samples)));

  ASSERT_EQ(Wave2Aiff(Wide(c.source).c_str(), Wide(c.destination).c_str()), AIFF_OK);

  std::vector<std::string> expected{c.destinationOnDisk, c.sourceOnDisk};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
  ExpectSndfileReads(Path(c.destinationOnDisk), 22050, samples);
}

INSTANTIATE_TEST_SUITE_P(Utf16, Names, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Utf16, Escaped, ::testing::ValuesIn(kEscapedNames),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadName {
  const char* name;
  std::u16string path;
};

void PrintTo(const BadName& c, std::ostream* os) {
  *os << c.name;
}

const BadName kBadNames[] = {
    {"LoneHigh", u"a\xD800z.wav"},     {"LoneLow", u"a\xDC00z.wav"},
    {"HighAtTheEnd", u"a.wav\xD83D"},  {"PairReversed", u"\xDE00\xD83D.wav"},
    {"EscapedAscii", u"a\xDC7Az.wav"}, {"Escapes", u"a\xDCC3\xDCA9z.wav"},
};

// Files a careless conversion of the lone surrogates above could name:
// U+FFFD, a question mark, the surrogate encoded as if it were a character,
// or the bytes of escapes taken as they come ("azz", "a\u00e9z").
const char* const kMangledSpellings[] = {
    "a\xEF\xBF\xBDz.wav", "a?z.wav", "a\xED\xA0\x80z.wav",
    "a\xED\xB0\x80z.wav", "az.wav",  "azz.wav",
    "a\xC3\xA9z.wav",
};

class BadNames : public ScratchDir, public ::testing::WithParamInterface<BadName> {
 protected:
  std::u16string Wide(const std::u16string& name) const { return U16(Dir() + "/") + name; }
};

TEST_P(BadNames, AsSource) {
  for (const char* mangled : kMangledSpellings)
    ASSERT_TRUE(WriteFileBytes(Path(mangled), WavBytes(11025, 4, Hex("01 02 03 04"))));
  const std::vector<std::string> before = Entries();

  EXPECT_EQ(Wave2Aiff(Wide(GetParam().path).c_str(), Wide(u"out.aiff").c_str()), AIFF_ERR_SOURCE);
  EXPECT_EQ(Entries(), before);
}

TEST_P(BadNames, AsDest) {
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(11025, 4, Hex("01 02 03 04"))));

  EXPECT_EQ(Wave2Aiff(Wide(u"in.wav").c_str(), Wide(GetParam().path).c_str()), AIFF_ERR_DEST);
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(Utf16, BadNames, ::testing::ValuesIn(kBadNames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zaiff_test
