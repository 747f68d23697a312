// SPDX-License-Identifier: MIT
// In a folder everyone shares (sticky and writable by all, as /tmp is), a
// link, regular file or FIFO that belongs to neither the caller nor the
// folder's owner may have been planted there by anyone: a conversion and a
// recording refuse to follow such a link, at any hop of a chain or in a
// directory a link leads through, and to take up such a file, with
// AIFF_ERR_DEST and EACCES, whatever the system's fs.protected_* settings
// say; everything else is followed and written as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "aiff_model.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

constexpr uid_t kRoot = 0;  // the caller: the tests give files away, which needs root
constexpr uid_t kDirOwner = 4242;
constexpr uid_t kNobody = 65534;
const Bytes kOld = Hex("4F4C44 0A 01 02 03");

enum class Kind { kLink, kFile, kFifo };

// A name made in the shared folder "s", and who owns it.
struct Planting {
  const char* name;
  Kind kind;
  const char* linkTo;  // for a link
  uid_t owner;
};

struct SharedCase {
  const char* name;
  mode_t mode;  // of "s"
  uid_t dirOwner;
  std::vector<Planting> plantings;
  const char* written;  // the file the write reaches, under the run's folder
  bool followed;        // else refused with EACCES, every name as it was
};

void PrintTo(const SharedCase& c, std::ostream* os) {
  *os << c.name;
}

// "../home/target.aiff" is a file outside the shared folder, of the caller's.
const SharedCase kCases[] = {
    {"CallerLink",
     01777,
     kDirOwner,
     {{"take.aiff", Kind::kLink, "../home/target.aiff", kRoot}},
     "home/target.aiff",
     true},
    {"DirOwnerLink",
     01777,
     kDirOwner,
     {{"take.aiff", Kind::kLink, "../home/target.aiff", kDirOwner}},
     "home/target.aiff",
     true},
    {"OtherLink",
     01777,
     kRoot,
     {{"take.aiff", Kind::kLink, "../home/target.aiff", kNobody}},
     "home/target.aiff",
     false},
    {"NotSticky",
     0777,
     kRoot,
     {{"take.aiff", Kind::kLink, "../home/target.aiff", kNobody}},
     "home/target.aiff",
     true},
    {"NotWorldWritable",
     01775,
     kRoot,
     {{"take.aiff", Kind::kLink, "../home/target.aiff", kNobody}},
     "home/target.aiff",
     true},
    {"OwnChain",
     01777,
     kRoot,
     {{"take.aiff", Kind::kLink, "hop", kRoot},
      {"hop", Kind::kLink, "d/target.aiff", kRoot},
      {"d", Kind::kLink, "../home", kRoot}},
     "home/target.aiff",
     true},
    {"OtherHop",
     01777,
     kRoot,
     {{"take.aiff", Kind::kLink, "hop", kRoot},
      {"hop", Kind::kLink, "../home/target.aiff", kNobody}},
     "home/target.aiff",
     false},
    {"OtherDirLink",
     01777,
     kRoot,
     {{"take.aiff", Kind::kLink, "d/target.aiff", kRoot}, {"d", Kind::kLink, "../home", kNobody}},
     "home/target.aiff",
     false},
    {"OtherFile",
     01777,
     kRoot,
     {{"take.aiff", Kind::kFile, nullptr, kNobody}},
     "s/take.aiff",
     false},
    {"DirOwnerFile",
     01777,
     kDirOwner,
     {{"take.aiff", Kind::kFile, nullptr, kDirOwner}},
     "s/take.aiff",
     true},
    {"LinkToOtherFile",
     01777,
     kRoot,
     {{"take.aiff", Kind::kLink, "their.aiff", kRoot},
      {"their.aiff", Kind::kFile, nullptr, kNobody}},
     "s/their.aiff",
     false},
    {"OtherFifo",
     01777,
     kRoot,
     {{"take.aiff", Kind::kFifo, nullptr, kNobody}},
     "s/take.aiff",
     false},
};

enum class Way { kConvert, kConvertNamed, kRecord };

class SharedDir : public ScratchDir, public ::testing::WithParamInterface<SharedCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving links and files to other users needs root";
    ScratchDir::SetUp();
    wav_ = WavBytes(22050, 3000, Ramp(3000, 0x41));
    ASSERT_TRUE(WriteFileBytes(Path("in.wav"), wav_));
  }
  void TearDown() override {
    ForceNamedReplacement(false);
    ScratchDir::TearDown();
  }

  // A fresh "s" and "home" under root, the case's names planted in "s".
  void Plant(const std::string& root) {
    const SharedCase& c = GetParam();
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/home").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(root + "/home/target.aiff", kOld));
    const std::string shared = root + "/s";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.dirOwner, c.dirOwner), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    for (const Planting& p : c.plantings) {
      const std::string at = shared + "/" + p.name;
      if (p.kind == Kind::kLink) {
        ASSERT_EQ(symlink(p.linkTo, at.c_str()), 0);
      } else if (p.kind == Kind::kFile) {
        ASSERT_TRUE(WriteFileBytes(at, kOld));
        ASSERT_EQ(chmod(at.c_str(), 0666), 0);
      } else {
        ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
      }
      ASSERT_EQ(lchown(at.c_str(), p.owner, p.owner), 0) << at;
    }
  }

  // What each planted name is: its kind, owner and where a link leads.
  std::vector<std::string> Planted(const std::string& root) const {
    std::vector<std::string> seen;
    for (const Planting& p : GetParam().plantings) {
      const std::string at = root + "/s/" + p.name;
      struct stat st;
      if (lstat(at.c_str(), &st) != 0) {
        seen.push_back(at + " gone");
        continue;
      }
      char target[256] = {};
      if (S_ISLNK(st.st_mode) && readlink(at.c_str(), target, sizeof target - 1) < 0) target[0] = 0;
      seen.push_back(at + " " + std::to_string(st.st_mode & S_IFMT) + " " +
                     std::to_string(st.st_uid) + " " + target);
    }
    return seen;
  }

  // The write one way, into root's s/take.aiff; its result and errno.
  std::pair<int32_t, int> Write(Way way, const std::string& root) {
    const std::string destination = root + "/s/take.aiff";
    if (way == Way::kConvertNamed && !ForceNamedReplacement(true)) return {-1, 0};
    errno = 0;
    const int32_t result = way == Way::kRecord ? AIFFRecorderStart(U16(destination).c_str())
                                               : Convert(Path("in.wav"), destination);
    const int error = errno;
    if (way == Way::kRecord && result == AIFF_OK) AIFFRecorderStop();
    ForceNamedReplacement(false);
    return {result, error};
  }

  Bytes wav_;
};

TEST_P(SharedDir, Write) {
  const SharedCase& c = GetParam();
  const struct {
    Way way;
    const char* name;
  } ways[] = {{Way::kConvert, "convert"},
              {Way::kConvertNamed, "convert, named temporary"},
              {Way::kRecord, "record"}};
  int run = 0;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const std::string root = Path("run" + std::to_string(run++));
    Plant(root);
    if (HasFatalFailure()) return;
    // A reader, so that what reaches the FIFO shows, and an open for
    // writing into it does not wait.
    const bool fifo = c.plantings.front().kind == Kind::kFifo;
    const int reader = fifo ? open((root + "/s/take.aiff").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const std::vector<std::string> before = Planted(root);

    const std::pair<int32_t, int> outcome = Write(w.way, root);
    // Read only where opening it cannot wait for a writer.
    const Bytes written = fifo ? Bytes{} : ReadFileBytes(root + "/" + c.written);
    if (c.followed) {
      EXPECT_EQ(outcome.first, AIFF_OK) << "errno " << outcome.second;
      if (w.way == Way::kRecord) {
        ASSERT_GE(written.size(), 4u);
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), Hex("464F524D"));  // "FORM"
      } else {
        EXPECT_EQ(written, zaiff_model::Converted(wav_));
      }
    } else {
      EXPECT_EQ(outcome, std::make_pair(int32_t{AIFF_ERR_DEST}, EACCES));
      if (!fifo) {
        EXPECT_EQ(written, kOld);
      }
      EXPECT_EQ(Planted(root), before);
      EXPECT_EQ(Entries(root + "/s").size(), c.plantings.size()) << "something left in s";
    }
    if (fifo) {
      char got;
      EXPECT_LE(read(reader, &got, 1), 0) << "the FIFO was written into";
      close(reader);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lib, SharedDir, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zaiff_test
