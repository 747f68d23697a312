// SPDX-License-Identifier: MIT
// Samples a caller makes, written by ConvertProducedSamples: the same bytes
// the canonical copy makes of the same samples, by the same road to the
// destination (the source's own file refused by its identity, a recording's
// lock, a source that changes while the samples are made, a producer that
// fails, a destination that cannot go back to its header, a name taken only
// where free), and nothing left beside the destination whatever happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "convert/wave2aiff.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

constexpr size_t kSamples = 10000;
constexpr uint32_t kRate = 22050;
const Bytes kOld = Hex("4F4C44 0A 01 02 03");

const AIFFWChar* W(const std::u16string& s) {
  return reinterpret_cast<const AIFFWChar*>(s.c_str());
}

// What the producer does between its blocks to the file the samples are
// said to come from.
enum class During { kNothing, kGrow, kShrink, kFail, kCutAndFail };

struct Producing {
  const Bytes* samples;
  During during;
  std::string source;
};

// Three blocks, as a decoder hands them on; the change comes after the first.
int ProduceBlocks(void* context, zaiff::SampleSink* sink) {
  const auto* p = static_cast<const Producing*>(context);
  const size_t third = p->samples->size() / 3;
  const size_t ends[] = {third, 2 * third, p->samples->size()};
  size_t at = 0;
  for (size_t end : ends) {
    if (const int cause = zaiff::PutSamples(sink, p->samples->data() + at, end - at)) return cause;
    at = end;
    if (end != third) continue;
    if (p->during == During::kFail) return EIO;
    if (p->during == During::kCutAndFail) {
      // The decoder meets the cut file as damage.
      return truncate(p->source.c_str(), 10) == 0 ? EIO : errno;
    }
    if (p->during == During::kGrow && !WriteFileBytes(p->source, Bytes(5000, 7))) return EIO;
    if (p->during == During::kShrink && truncate(p->source.c_str(), 10) != 0) return EIO;
  }
  return 0;
}

class Produced : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    samples_ = Ramp(kSamples, 0x30);
    ASSERT_TRUE(WriteFileBytes(Path("in.flac"), Bytes(4000, 1)));
    ASSERT_TRUE(WriteFileBytes(Path("canonical.wav"), WavBytes(kRate, kSamples, samples_)));
    ASSERT_EQ(Convert(Path("canonical.wav"), Path("canonical.aiff")), AIFF_OK);
    expected_ = ReadFileBytes(Path("canonical.aiff"));
    scratch_ = U16(Dir());
    ASSERT_EQ(expected_.size(), 54 + kSamples);
  }

  // The source as the tool takes it: opened once, its identity and length
  // taken then. Called by several threads at once.
  zaiff::ProducedSource Opened(int* fd) const {
    *fd = open(Path("in.flac").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    EXPECT_EQ(fstat(*fd, &st), 0);
    zaiff::ProducedSource s{};
    s.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
    s.handle = *fd;
    s.length = st.st_size;
    s.rate = kRate;
    s.expectedSamples = kSamples;
    s.scratchDirectory = W(scratch_);
    return s;
  }

  int32_t Run(const std::string& destination, During during, int* cause, uint32_t flags = 0) {
    int fd = -1;
    const zaiff::ProducedSource source = Opened(&fd);
    Producing producing{&samples_, during, Path("in.flac")};
    const std::u16string path = U16(destination);
    const int32_t result = zaiff::ConvertProducedSamples(
        source, zaiff::SampleProducer{ProduceBlocks, &producing}, W(path), cause, flags);
    close(fd);
    return result;
  }

  Bytes samples_, expected_;
  std::u16string scratch_;
};

struct RoadCase {
  const char* name;
  const char* destination;  // in the scratch directory
  bool exists;              // holds kOld, mode 0640, before
  bool recorded;            // a recording's lock on it
  During during;
  uint32_t flags;
  int32_t want;
  int error;
};

void PrintTo(const RoadCase& c, std::ostream* os) {
  *os << c.name;
}

const RoadCase kRoadCases[] = {
    {"New", "out.aiff", false, false, During::kNothing, 0, AIFF_OK, 0},
    {"Replaces", "out.aiff", true, false, During::kNothing, 0, AIFF_OK, 0},
    {"IsSource", "in.flac", false, false, During::kNothing, 0, AIFF_ERR_DEST, EINVAL},
    {"LinkToSource", "link.aiff", false, false, During::kNothing, 0, AIFF_ERR_DEST, EINVAL},
    {"Recorded", "out.aiff", true, true, During::kNothing, 0, AIFF_ERR_BUSY, EBUSY},
    {"SourceGrows", "out.aiff", true, false, During::kGrow, 0, AIFF_ERR_SOURCE, ESTALE},
    {"SourceShrinks", "out.aiff", true, false, During::kShrink, 0, AIFF_ERR_SOURCE, ESTALE},
    {"ProducerFails", "out.aiff", true, false, During::kFail, 0, AIFF_ERR_SOURCE, EIO},
    {"FailsOfTheCut", "out.aiff", true, false, During::kCutAndFail, 0, AIFF_ERR_SOURCE, ESTALE},
    {"NoClobberFree", "out.aiff", false, false, During::kNothing, zaiff::kConvertNoClobber, AIFF_OK,
     0},
    {"NoClobberTaken", "out.aiff", true, false, During::kNothing, zaiff::kConvertNoClobber,
     AIFF_ERR_DEST, EEXIST},
};

class Road : public Produced, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(Road, Holds) {
  const RoadCase& c = GetParam();
  const std::string destination = Path(c.destination);
  ASSERT_EQ(symlink(Path("in.flac").c_str(), Path("link.aiff").c_str()), 0);
  if (c.exists) {
    ASSERT_TRUE(WriteFileBytes(destination, kOld));
    ASSERT_EQ(chmod(destination.c_str(), 0640), 0);
  }
  int locked = -1;
  if (c.recorded) {
    locked = open(destination.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(locked, F_OFD_SETLK, &lock), 0);
  }
  const bool existed = Exists(destination);
  const Bytes before = existed ? ReadFileBytes(destination) : Bytes{};
  const std::vector<std::string> entries = Entries();

  int cause = -1;
  EXPECT_EQ(Run(destination, c.during, &cause, c.flags), c.want);
  EXPECT_EQ(cause, c.error);
  if (locked >= 0) close(locked);

  std::vector<std::string> after = entries;
  if (c.want == AIFF_OK && !c.exists) {
    after.push_back(c.destination);
    std::sort(after.begin(), after.end());
  }
  EXPECT_EQ(Entries(), after) << "a file was left beside the destination";
  if (c.want != AIFF_OK) {
    EXPECT_EQ(Exists(destination), existed);
    if (existed) {
      EXPECT_EQ(ReadFileBytes(destination), before) << "the destination was touched";
    }
    return;
  }
  EXPECT_EQ(ReadFileBytes(destination), expected_);
  struct stat st;
  ASSERT_EQ(stat(destination.c_str(), &st), 0);
  if (c.exists) {
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's mode was lost";
  }
}

INSTANTIATE_TEST_SUITE_P(Made, Road, ::testing::ValuesIn(kRoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pipe cannot go back to its header: the result waits in a scratch file
// and comes out whole, the same bytes, and the scratch file goes.
TEST_F(Produced, PipeGetsWholeFile) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Bytes read;
  std::thread reader([&] {
    unsigned char block[4096];
    for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;) {
      read.insert(read.end(), block, block + n);
    }
  });
  const std::vector<std::string> entries = Entries();
  int cause = -1;
  const int32_t result = Run("/proc/self/fd/" + std::to_string(ends[1]), During::kNothing, &cause);
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(result, AIFF_OK);
  EXPECT_EQ(cause, 0);
  EXPECT_EQ(read, expected_);
  EXPECT_EQ(Entries(), entries);
}

// Of several writers of one free name, with the unnamed files of the file
// system and with named ones in their place, exactly one gets it.
TEST_F(Produced, NoClobberOneWins) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed files");
    if (named) setenv("ZAIFF_FAULT_NO_TMPFILE", "1", 1);
    unlink(Path("out.aiff").c_str());
    const std::vector<std::string> entries = Entries();
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    std::vector<int32_t> results(kWriters);
    std::vector<int> causes(kWriters);
    std::atomic<int> ready{0};
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        results[i] = Run(Path("out.aiff"), During::kNothing, &causes[i], zaiff::kConvertNoClobber);
      });
    }
    for (std::thread& t : writers) t.join();
    unsetenv("ZAIFF_FAULT_NO_TMPFILE");
    int won = 0;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i] == AIFF_OK) {
        ++won;
        continue;
      }
      EXPECT_EQ(results[i], AIFF_ERR_DEST);
      EXPECT_EQ(causes[i], EEXIST);
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(ReadFileBytes(Path("out.aiff")), expected_);
    std::vector<std::string> after = entries;
    after.push_back("out.aiff");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(Entries(), after);
  }
}

// A stream kept in a temporary file is the stream's, not the temporary's:
// the identity the caller took when it opened the stream refuses the
// destination that is that file.
TEST_F(Produced, KeptStreamKnowsItsFile) {
  ASSERT_TRUE(WriteFileBytes(Path("out.aiff"), kOld));
  const int kept = open(Dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(kept, 0);
  const Bytes wav = WavBytes(kRate, kSamples, samples_);
  ASSERT_EQ(pwrite(kept, wav.data(), wav.size(), 0), static_cast<ssize_t>(wav.size()));
  struct stat st;
  ASSERT_EQ(stat(Path("out.aiff").c_str(), &st), 0);
  zaiff::OpenSource source{
      kept,    static_cast<int64_t>(wav.size()),
      nullptr, 0,
      false,   {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true}};
  const std::u16string path = U16(Path("out.aiff"));
  int cause = -1;
  EXPECT_EQ(zaiff::ConvertOpenSource(source, W(path), &cause), AIFF_ERR_DEST);
  EXPECT_EQ(cause, EINVAL);
  EXPECT_EQ(ReadFileBytes(Path("out.aiff")), kOld);
  source.identity = {};
  EXPECT_EQ(zaiff::ConvertOpenSource(source, W(path), &cause), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Path("out.aiff")), expected_);
  close(kept);
}

}  // namespace
}  // namespace zaiff_test
