// SPDX-License-Identifier: MIT
// Where a conversion's samples come from: a source named by one of the
// process's descriptors is read whole from its start, and is still refused
// as its own destination; a source handed over open, with the bytes its
// caller read, is read on from there; a source whose length changes while it is
// converted fails the conversion and leaves the destination as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aiff_model.h"
#include "convert/wave2aiff.h"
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
TEST_F(Source, FdPathReadFromStart) {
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
TEST_F(Source, FdPathRefusedAsOwnDest) {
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

// ---- Sources the caller has open and has begun to read ---------------------------

// How much of the file the caller read before handing it over, and what
// happened to the file since (changedBy bytes appended, or cut to 5,044).
struct OpenCase {
  const char* name;
  size_t startBytes;  // SIZE_MAX: the whole file
  int changedBy;      // 0: unchanged; > 0: grown by as many; < 0: cut
  bool metEnd;        // the caller's read met the end: the whole file as it was
  size_t samples;     // the source's, when not the fixture's
  int32_t result;
  int cause;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenSource : public Source, public ::testing::WithParamInterface<OpenCase> {};

// The file is read on from where the caller's bytes end and through its
// descriptor, which is neither moved nor closed; a file that changed
// since the caller measured it fails as a changed source, unless the
// caller read it whole up to its end: the copy is then the file as it was.
TEST_P(OpenSource, Converts) {
  const OpenCase& c = GetParam();
  if (c.samples > 0) {
    ASSERT_TRUE(WriteFileBytes(In(), WavBytes(11025, c.samples, Ramp(c.samples))));
  }
  const Bytes whole = ReadFileBytes(In());
  const size_t startBytes = std::min(c.startBytes, whole.size());
  const int fd = open(In().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 77, SEEK_SET), 77);
  if (c.changedBy > 0) {
    ASSERT_TRUE(WriteFileBytes(In(), Concat(whole, Ramp(static_cast<size_t>(c.changedBy)))));
  } else if (c.changedBy < 0) {
    ASSERT_EQ(truncate(In().c_str(), 44 + 5000), 0);
  }
  // The stream reads the caller's bytes where they are: they must come back as they were.
  const Bytes given = whole;
  const zaiff::OpenSource source{fd, static_cast<int64_t>(whole.size()), given.data(), startBytes,
                                 c.metEnd, {}};
  const std::u16string destination = U16(Out());
  int cause = -1;
  const int32_t result = zaiff::ConvertOpenSource(
      source, reinterpret_cast<const AIFFWChar*>(destination.c_str()), &cause);

  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77) << "the caller's offset moved";
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor was closed";
  close(fd);
  EXPECT_EQ(given, whole) << "the caller's bytes were written over";
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(cause, c.cause) << std::strerror(cause);
  EXPECT_EQ(ReadFileBytes(Out()),
            c.result == AIFF_OK ? zaiff_model::Converted(whole) : kOldContent);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

INSTANTIATE_TEST_SUITE_P(
    Src, OpenSource,
    ::testing::Values(OpenCase{"NothingRead", 0, 0, false, 0, AIFF_OK, 0},
                      OpenCase{"PartOfHeader", 20, 0, false, 0, AIFF_OK, 0},
                      OpenCase{"PastHeader", 64 << 10, 0, false, 0, AIFF_OK, 0},
                      OpenCase{"OverABuffer", (256 << 10) + 3, 0, false, 0, AIFF_OK, 0},
                      OpenCase{"Whole", SIZE_MAX, 0, false, 0, AIFF_OK, 0},
                      OpenCase{"ShortWhole", SIZE_MAX, 0, false, 12001, AIFF_OK, 0},
                      OpenCase{"ShortToEnd", SIZE_MAX, 0, true, 12001, AIFF_OK, 0},
                      OpenCase{"WholeGrew", SIZE_MAX, 4096, false, 0, AIFF_ERR_SOURCE, ESTALE},
                      OpenCase{"ShortGrew", SIZE_MAX, 4096, false, 12001, AIFF_ERR_SOURCE, ESTALE},
                      OpenCase{"ShortEndGrew", SIZE_MAX, 4096, true, 12001, AIFF_OK, 0},
                      OpenCase{"ShortEndCut", SIZE_MAX, -1, true, 12001, AIFF_OK, 0},
                      // A buffer's worth is all a stream holds of what was read: the rest
                      // is read again, and the change is seen.
                      OpenCase{"LongEndGrew", SIZE_MAX, 4096, true, 0, AIFF_ERR_SOURCE, ESTALE},
                      OpenCase{"PartGrew", 64 << 10, 4096, false, 0, AIFF_ERR_SOURCE, ESTALE},
                      OpenCase{"PartCut", 64 << 10, -1, false, 0, AIFF_ERR_SOURCE, ESTALE}),
    [](const auto& info) { return std::string(info.param.name); });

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

class Changed : public Source, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Changed, Fails) {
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
    Src, Changed,
    ::testing::Values(ChangeCase{"GrowsAfterFirst", Change::kGrows, false, 2, false},
                      ChangeCase{"ShrinksAfterFirst", Change::kShrinks, false, 2, false},
                      ChangeCase{"GrowsAfterLast", Change::kGrows, true, 0, false},
                      ChangeCase{"ShrinksAfterLast", Change::kShrinks, true, 0, false},
                      ChangeCase{"GrowsNamed", Change::kGrows, false, 2, true},
                      ChangeCase{"ShrinksNamed", Change::kShrinks, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zaiff_test
