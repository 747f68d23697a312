// SPDX-License-Identifier: MIT
// Helpers shared by the library's tests: a scratch directory per test, WAV
// sources built from their fields, whole-file reads, UTF-16 paths, and an
// independent read-back of AIFF files through libsndfile. What the files
// must hold comes from aiff_model.h.
#ifndef ZAIFF_TESTS_SUPPORT_TEST_SUPPORT_H
#define ZAIFF_TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "aiff_model.h"
#include "zorvaneaiff.h"

namespace zaiff_test {

using zaiff_model::Bytes;
using zaiff_model::Flipped;

// "46 4F 52 4D" (spaces optional) to bytes; a malformed string fails the test.
Bytes Hex(const std::string& hex);

// A canonical 44-byte 8-bit mono PCM header with the given rate and data-size
// field, followed by data (whose length need not match dataSize).
Bytes WavBytes(uint32_t rate, uint32_t dataSize, const Bytes& data);

// 0, 1, 2, ... wrapping at 256, count bytes long.
Bytes Ramp(size_t count, uint8_t first = 0);

Bytes Concat(Bytes a, const Bytes& b);

bool WriteFileBytes(const std::string& path, const Bytes& bytes);
// The whole file; an unreadable file gives an empty vector and a failure.
Bytes ReadFileBytes(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds

// UTF-16 of an ASCII or UTF-8 string.
std::u16string U16(const std::string& utf8);

int32_t Convert(const std::string& source, const std::string& destination);

// What a call made in a child process returned, and the errno it left.
struct ChildOutcome {
  bool ran = false;  // the child reported back and exited
  int32_t result = 0;
  int error = 0;
};
inline bool operator==(const ChildOutcome& a, const ChildOutcome& b) {
  return a.ran == b.ran && a.result == b.result && a.error == b.error;
}
void PrintTo(const ChildOutcome& o, std::ostream* os);

// Runs call in a forked child, so that what it changes about the process
// (its user, its limits, its descriptors) ends with it. errno is taken the
// moment call returns.
ChildOutcome InChild(const std::function<int32_t()>& call);

// For a child: takes on uid and gid with the supplementary groups given
// (none by default). False, with errno set, when the system refuses.
bool BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups = {});

// Makes the system refuse unnamed files (O_TMPFILE fails with EOPNOTSUPP, as
// on a file system that has none) while named is true, through the file
// faults preloaded into the test (cli_faults_preload.c), so that replacing
// writes take their named temporary. False, with a failure added, when the
// refusal is not in force (the test was started without the preload).
bool ForceNamedReplacement(bool named);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }
  // The directory's entries, sorted; "." and ".." left out.
  std::vector<std::string> Entries() const;
  std::vector<std::string> Entries(const std::string& dir) const;

 private:
  std::string dir_;
};

// Opens path with libsndfile and checks that it is signed 8-bit mono AIFF at
// rate with exactly the frames given, each read back as the signed value of
// the AIFF sample (that is, unsigned source byte - 128).
void ExpectSndfileReads(const std::string& path, int rate, const Bytes& unsignedSamples);

}  // namespace zaiff_test

#endif  // ZAIFF_TESTS_SUPPORT_TEST_SUPPORT_H
