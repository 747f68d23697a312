// SPDX-License-Identifier: MIT
// The temporary names the library writes beside a destination and the
// tool's signal handler reads back: every name built is found again, for
// its own process only, and nothing else is taken for one.
#include <gtest/gtest.h>

#include <string>

#include "filefacts/temp_name.h"

namespace zaiff_test {
namespace {

constexpr unsigned long kPid = 4321;
const std::string kPidText = std::to_string(kPid);

bool IsOurs(const std::string& name) {
  return zaiff::IsTempNameOf(name.c_str(), kPidText.c_str(), kPidText.size());
}

std::string Entry(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

TEST(TempName, EveryNameBuiltIsReadBackAsThisProcesss) {
  const std::string longName(300, 'x');
  // "é" is two bytes: a cut must not split it.
  std::string longUtf8;
  while (longUtf8.size() < 300) longUtf8 += "\xC3\xA9";
  const struct {
    const char* what;
    std::string target;
    unsigned long serial;
  } cases[] = {
      {"a name in a directory", "/out/take.aiff", 0},
      {"a bare name", "take.aiff", 7},
      {"a one-character name", "d/a", 123456789},
      {"a name too long to keep whole", "/out/" + longName, 2},
      {"a long UTF-8 name", "/out/" + longUtf8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string temp = zaiff::TempNameBeside(c.target, kPid, c.serial);
    EXPECT_EQ(zaiff::DirectoryOf(temp), zaiff::TempNameDirectory(c.target));
    const std::string entry = Entry("/" + temp);
    EXPECT_LE(entry.size(), zaiff::kLongestName);
    EXPECT_TRUE(IsOurs(entry)) << entry;
    EXPECT_FALSE(zaiff::IsTempNameOf(entry.c_str(), "4322", 4)) << "another process's";
    EXPECT_EQ(zaiff::TempNamePid(entry.c_str()), static_cast<long>(kPid)) << "cleanup's reading";
    // NAME keeps the start of the destination's name, cut between characters.
    const std::string base = Entry("/" + c.target);
    const std::string suffix = zaiff::TempNameSuffix<std::string>(kPid, c.serial);
    const std::string kept = entry.substr(1, entry.size() - 1 - suffix.size());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(base.compare(0, kept.size(), kept), 0);
    if (kept.size() < base.size()) {
      EXPECT_NE(static_cast<unsigned char>(base[kept.size()]) & 0xC0, 0x80) << "half a character";
    }
  }
}

TEST(TempName, OtherNamesAreNotTakenForOne) {
  for (const char* name :
       {".take.aiff.4321-.tmp", ".take.aiff.4321-7.tmpx", "take.aiff.4321-7.tmp", "..4321-7.tmp",
        ".take.aiff4321-7.tmp", ".take.aiff.14321-7.tmp", ".take.aiff.4321-7", ".tmp", ""}) {
    EXPECT_FALSE(IsOurs(name)) << name;
  }
}

// Cleanup of killed writers reads any process's PID from a name; a name
// that is not a temporary gives 0, so nothing of it is ever removed.
TEST(TempName, ThePidOfAnyWriterIsReadBack) {
  const struct {
    const char* name;
    long pid;
  } cases[] = {
      {".take.aiff.14321-7.tmp", 14321},
      {".a.2147483647-0.tmp", 2147483647},
      {".a.2147483648-0.tmp", 0},  // past any PID
      {".a.0-1.tmp", 0},
      {".a.0123-1.tmp", 0},  // never written with a leading zero
      {".a.123-01.tmp", 0},
      {"..123-1.tmp", 0},  // no NAME
      {".a123-1.tmp", 0},
      {".a.123-.tmp", 0},
      {".a.-1.tmp", 0},
      {".a.123-1.tmpx", 0},
      {"a.123-1.tmp", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zaiff::TempNamePid(c.name), c.pid) << c.name;
}

}  // namespace
}  // namespace zaiff_test
