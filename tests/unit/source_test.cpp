// SPDX-License-Identifier: MIT
// Where a conversion's samples come from: a source named by one of the
// process's descriptors is read whole from its start, and is still refused
// as its own destination; a source whose length changes while it is
// converted fails the conversion and leaves the destination as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "aiff_model.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

const Bytes kOldContent = Hex("4F4C44 0A 01 02 03");
// Several reads and several writes of the copy's buffers.
constexpr size_t kSamples = 3 * 1024 * 1024 + 123;

class Source : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    wav_ = WavBytes(22050, kSamples, Ramp(kSamples, 0x11));
    ASSERT_TRUE(WriteFileBytes(In(), wav_));
    ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  }
  void TearDown() override {
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    zaiff_test::ForceNamedReplacement(false);
    ScratchDir::TearDown();
  }
  std::string In() const { return Path("in.wav"); }
  std::string Out() const { return Path("out.aiff"); }
  Bytes Converted() const { return zaiff_model::Converted(wav_); }

 private:
  Bytes wav_;
};

// ---- Sources named by a descriptor -------------------------------------------

const char* const kDescriptorSpellings[] = {"/proc/self/fd/", "/dev/fd/"};

// The descriptor's own offset is not where the reading starts: the name
// opens the file afresh, as it opens a file given by name.
TEST_F(Source, NamedByADescriptorIsReadFromItsStart) {
  for (const char* spelling : kDescriptorSpellings) {
    SCOPED_TRACE(spelling);
    const int fd = open(In().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    const int32_t result = Convert(spelling + std::to_string(fd), Out());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1000) << "the caller's offset moved";
    close(fd);
    EXPECT_EQ(result, AIFF_OK);
    EXPECT_EQ(ReadFileBytes(Out()), Converted());
  }
}

// The destination is the very file the descriptor has open, named by its
// path or through a link to it.
TEST_F(Source, NamedByADescriptorIsStillRefusedAsItsOwnDestination) {
  ASSERT_EQ(symlink("in.wav", Path("link.aiff").c_str()), 0);
  const Bytes before = ReadFileBytes(In());
  for (const std::string& destination : {In(), Path("link.aiff")}) {
    SCOPED_TRACE(destination);
    const int fd = open(In().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    const int32_t result = Convert("/proc/self/fd/" + std::to_string(fd), destination);
    const int error = errno;
    close(fd);
    EXPECT_EQ(result, AIFF_ERR_DEST);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(ReadFileBytes(In()), before);
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "link.aiff", "out.aiff"}));
}

// ---- Sources that change while they are converted ------------------------------

enum class Change { kGrows, kShrinks };

// When the change happens: before the hook's call number `call` of reads or
// of writes; 0 for writes is the last write a plain conversion makes, which
// comes after the last read.
struct ChangeCase {
  const char* name;
  Change change;
  bool onWrite;
  int call;
  bool named;  // the new file has a name from the start
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

std::string changedPath;
Change changeKind = Change::kGrows;
int changeAt = 0;
int calls = 0;

void ChangeTheSourceAtItsTurn() {
  if (++calls != changeAt) return;
  if (changeKind == Change::kShrinks) {
    if (truncate(changedPath.c_str(), 44 + 5000) != 0) calls = -1000;
    return;
  }
  const int fd = open(changedPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const Bytes more = Ramp(4096);
  if (fd < 0 || write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size()))
    calls = -1000;
  if (fd >= 0) close(fd);
}

bool ChangeOnRead(size_t) {
  ChangeTheSourceAtItsTurn();
  return false;
}

size_t ChangeOnWrite(size_t bytes, int*) {
  ChangeTheSourceAtItsTurn();
  return bytes;
}

size_t CountWrite(size_t bytes, int*) {
  ++calls;
  return bytes;
}

class ChangedSource : public Source, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedSource, FailsAndLeavesTheDestinationAsItWas) {
  const ChangeCase& c = GetParam();
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(c.named));
  changeAt = c.call;
  if (c.onWrite && c.call == 0) {
    const std::string probe = Path("probe.aiff");
    calls = 0;
    zaiff::StreamSetFaultHooks(nullptr, CountWrite);
    ASSERT_EQ(Convert(In(), probe), AIFF_OK);
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    ASSERT_EQ(unlink(probe.c_str()), 0);
    changeAt = calls;
  }
  ASSERT_GT(changeAt, 1) << "the change must come after the conversion began";
  changedPath = In();
  changeKind = c.change;
  calls = 0;
  if (c.onWrite)
    zaiff::StreamSetFaultHooks(nullptr, ChangeOnWrite);
  else
    zaiff::StreamSetFaultHooks(ChangeOnRead, nullptr);
  errno = 0;
  const int32_t result = Convert(In(), Out());
  const int error = errno;
  zaiff::StreamSetFaultHooks(nullptr, nullptr);

  ASSERT_GE(calls, changeAt) << "the hook never reached its turn, or the change failed";
  EXPECT_EQ(result, AIFF_ERR_SOURCE);
  EXPECT_EQ(error, ESTALE) << std::strerror(error);
  EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

INSTANTIATE_TEST_SUITE_P(
    Wave2Aiff, ChangedSource,
    ::testing::Values(ChangeCase{"GrowsAfterTheFirstRead", Change::kGrows, false, 2, false},
                      ChangeCase{"ShrinksAfterTheFirstRead", Change::kShrinks, false, 2, false},
                      ChangeCase{"GrowsAfterTheLastRead", Change::kGrows, true, 0, false},
                      ChangeCase{"ShrinksAfterTheLastRead", Change::kShrinks, true, 0, false},
                      ChangeCase{"GrowsIntoANamedTemporary", Change::kGrows, false, 2, true},
                      ChangeCase{"ShrinksIntoANamedTemporary", Change::kShrinks, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zaiff_test
