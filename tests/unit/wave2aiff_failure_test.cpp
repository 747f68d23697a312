// SPDX-License-Identifier: MIT
// What Wave2Aiff reports when a file cannot be read, created or written, and
// that a failed conversion leaves the destination path exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "io/file_stream.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

const Bytes kOldDestination = Hex("4F4C44 00 FF 01");  // "OLD" and a few bytes

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class Failure : public ScratchDir {
 protected:
  void TearDown() override {
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    ScratchDir::TearDown();
  }
  void WriteSource(size_t samples) {
    ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(11025, samples, Ramp(samples, 0x33))));
  }
  // Cases run twice: with nothing at the destination path, and over a file.
  void PlaceOldDestination(bool exists) {
    if (exists) {
      ASSERT_TRUE(WriteFileBytes(Path("out.aiff"), kOldDestination));
    }
    before_ = Entries();
  }
  void ExpectDestinationAsBefore(bool existed) {
    EXPECT_EQ(Entries(), before_);
    if (existed) {
      EXPECT_EQ(ReadFileBytes(Path("out.aiff")), kOldDestination);
    }
  }

 private:
  std::vector<std::string> before_;
};

template <typename Case>
std::string NameWithDestination(const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Over" : "NoDest");
}

// ---- Sources that cannot be converted ------------------------------------

struct BadSource {
  const char* name;
  std::function<void(const std::string& path)> make;  // nothing: no such file
};

void PrintTo(const BadSource& c, std::ostream* os) {
  *os << c.name;
}

const BadSource kBadSources[] = {
    {"Missing", [](const std::string&) {}},
    {"Empty", [](const std::string& p) { ASSERT_TRUE(WriteFileBytes(p, {})); }},
    {"Bytes43",
     [](const std::string& p) {
       Bytes wav = WavBytes(11025, 0, {});
       wav.pop_back();
       ASSERT_TRUE(WriteFileBytes(p, wav));
     }},
    {"Dir", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
};

class BadSrc : public Failure, public ::testing::WithParamInterface<std::tuple<BadSource, bool>> {};

// The source is checked before the destination is touched: nothing is
// created, and a file already there keeps its bytes.
TEST_P(BadSrc, Told) {
  const BadSource& source = std::get<0>(GetParam());
  const bool destinationExists = std::get<1>(GetParam());
  source.make(Path("in.wav"));
  PlaceOldDestination(destinationExists);

  EXPECT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_ERR_SOURCE);

  ExpectDestinationAsBefore(destinationExists);
}

INSTANTIATE_TEST_SUITE_P(Failure, BadSrc,
                         ::testing::Combine(::testing::ValuesIn(kBadSources), ::testing::Bool()),
                         NameWithDestination<BadSource>);

TEST_F(Failure, NullPathsReported) {
  WriteSource(10);
  const std::u16string source = U16(Path("in.wav"));
  EXPECT_EQ(Wave2Aiff(nullptr, U16(Path("out.aiff")).c_str()), AIFF_ERR_SOURCE);
  EXPECT_EQ(Wave2Aiff(source.c_str(), nullptr), AIFF_ERR_DEST);
  EXPECT_EQ(Wave2Aiff(u"", u""), AIFF_ERR_SOURCE);
  EXPECT_EQ(Wave2Aiff(source.c_str(), u""), AIFF_ERR_DEST);
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.wav"});
}

// A FIFO with no reader would block a writer opening it; a bad source must
// be noticed first, so the call returns instead of waiting for a reader.
TEST_F(Failure, BadSourceOpensNoDest) {
  ASSERT_EQ(mkfifo(Path("out.aiff").c_str(), 0644), 0);
  auto call = std::async(std::launch::async,
                         [this] { return Convert(Path("missing.wav"), Path("out.aiff")); });
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Wave2Aiff opened the destination before checking the source";
    const int unblock = open(Path("out.aiff").c_str(), O_RDONLY);
    call.wait();
    close(unblock);
    return;
  }
  EXPECT_EQ(call.get(), AIFF_ERR_SOURCE);
}

// ---- Reads and writes that fail part-way ---------------------------------

// The fault hooks are plain function pointers, so the cases steer them
// through this state.
std::atomic<int> callsBeforeFault{0};
std::atomic<size_t> bytesOnFaultyCall{0};
std::atomic<int> faultyCallsSeen{0};

bool FailingRead(size_t) {
  if (callsBeforeFault.fetch_sub(1) > 0) return false;
  faultyCallsSeen.fetch_add(1);
  return true;
}

size_t FailingWrite(size_t bytesAsked, int*) {
  if (callsBeforeFault.fetch_sub(1) > 0) return bytesAsked;
  faultyCallsSeen.fetch_add(1);
  return std::min(bytesAsked, bytesOnFaultyCall.load());
}

struct IoFault {
  const char* name;
  bool onRead;           // else on write
  size_t sourceSamples;  // 1,200,000 bytes take several of the streams' 256 KiB reads and writes
  int callsBeforeFault;
  size_t bytesOnFaultyCall;  // writes only: how much of the failing write lands
};

void PrintTo(const IoFault& c, std::ostream* os) {
  *os << c.name;
}

const IoFault kIoFaults[] = {
    {"Header", true, 1200000, 0, 0},    {"MidRead", true, 1200000, 1, 0},
    {"LastRead", true, 1200000, 4, 0},  {"AtClose", false, 1000, 0, 0},
    {"MidWrite", false, 1200000, 1, 0}, {"Short", false, 1200000, 2, 1000},
};

class IoFaults : public Failure, public ::testing::WithParamInterface<std::tuple<IoFault, bool>> {};

TEST_P(IoFaults, Told) {
  const IoFault& fault = std::get<0>(GetParam());
  const bool destinationExists = std::get<1>(GetParam());
  WriteSource(fault.sourceSamples);
  PlaceOldDestination(destinationExists);

  callsBeforeFault = fault.callsBeforeFault;
  bytesOnFaultyCall = fault.bytesOnFaultyCall;
  faultyCallsSeen = 0;
  if (fault.onRead)
    zaiff::StreamSetFaultHooks(FailingRead, nullptr);
  else
    zaiff::StreamSetFaultHooks(nullptr, FailingWrite);
  const int32_t result = Convert(Path("in.wav"), Path("out.aiff"));
  zaiff::StreamSetFaultHooks(nullptr, nullptr);

  EXPECT_EQ(result, fault.onRead ? AIFF_ERR_SOURCE : AIFF_ERR_DEST);
  // A failed read ends the copy; it is not tried again and again.
  EXPECT_EQ(faultyCallsSeen.load(), 1);
  ExpectDestinationAsBefore(destinationExists);
}

INSTANTIATE_TEST_SUITE_P(Failure, IoFaults,
                         ::testing::Combine(::testing::ValuesIn(kIoFaults), ::testing::Bool()),
                         NameWithDestination<IoFault>);

// ---- Destinations that cannot be written ---------------------------------

TEST_F(Failure, DestDirMissing) {
  WriteSource(10);
  EXPECT_EQ(Convert(Path("in.wav"), Path("nowhere/out.aiff")), AIFF_ERR_DEST);
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.wav"});
}

TEST_F(Failure, DestinationThatIsADirectory) {
  WriteSource(10);
  ASSERT_EQ(mkdir(Path("out.aiff").c_str(), 0755), 0);
  EXPECT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_ERR_DEST);
  EXPECT_TRUE(S_ISDIR(ModeOf(Path("out.aiff"))));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
  EXPECT_TRUE(Entries(Path("out.aiff")).empty());
}

// A full device takes the open but no byte; it is written in place, so it is
// neither replaced nor removed.
TEST_F(Failure, FullDeviceStaysDevice) {
  struct stat before;
  ASSERT_EQ(stat("/dev/full", &before), 0);
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  for (const size_t samples : {size_t{10}, size_t{300000}}) {
    SCOPED_TRACE(samples);
    WriteSource(samples);
    EXPECT_EQ(Convert(Path("in.wav"), "/dev/full"), AIFF_ERR_DEST);
    struct stat after;
    ASSERT_EQ(lstat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// ---- The destination is the source itself --------------------------------

struct SameFile {
  const char* name;
  // Makes whatever the spelling needs and returns the destination path.
  std::function<std::string(const std::string& dir)> spell;
};

void PrintTo(const SameFile& c, std::ostream* os) {
  *os << c.name;
}

const SameFile kSameFiles[] = {
    {"SamePath", [](const std::string& d) { return d + "/in.wav"; }},
    {"DotSlash", [](const std::string& d) { return d + "/./in.wav"; }},
    {"DotDot",
     [](const std::string& d) {
       EXPECT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
       return d + "/sub/../in.wav";
     }},
    {"HardLink",
     [](const std::string& d) {
       EXPECT_EQ(link((d + "/in.wav").c_str(), (d + "/hard.wav").c_str()), 0);
       return d + "/hard.wav";
     }},
    {"Symlink",
     [](const std::string& d) {
       EXPECT_EQ(symlink("in.wav", (d + "/sym.wav").c_str()), 0);
       return d + "/sym.wav";
     }},
    {"DirLink",
     [](const std::string& d) {
       EXPECT_EQ(symlink("in.wav", (d + "/sym.wav").c_str()), 0);
       EXPECT_EQ(symlink(d.c_str(), (d + "/dirlink").c_str()), 0);
       return d + "/dirlink/sym.wav";
     }},
};

class SameFiles : public Failure, public ::testing::WithParamInterface<SameFile> {};

TEST_P(SameFiles, Refused) {
  WriteSource(3000);
  const Bytes source = ReadFileBytes(Path("in.wav"));
  const std::string destination = GetParam().spell(Dir());
  const std::vector<std::string> before = Entries();
  const mode_t linkMode = ModeOf(destination);

  EXPECT_EQ(Convert(Path("in.wav"), destination), AIFF_ERR_DEST);

  EXPECT_EQ(ReadFileBytes(Path("in.wav")), source);
  EXPECT_EQ(Entries(), before);
  EXPECT_EQ(ModeOf(destination), linkMode);
}

INSTANTIATE_TEST_SUITE_P(Failure, SameFiles, ::testing::ValuesIn(kSameFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Paths relative to the working directory, with no directory part at all.
TEST_F(Failure, RelativePathsWork) {
  WriteSource(300);
  const Bytes source = ReadFileBytes(Path("in.wav"));
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(chdir(Dir().c_str()), 0);
  const int32_t converted = Convert("in.wav", "out.aiff");
  const int32_t ontoItself = Convert("in.wav", "./in.wav");
  const int32_t samePath = Convert("in.wav", "in.wav");
  EXPECT_EQ(chdir(previous), 0);
  std::free(previous);

  EXPECT_EQ(converted, AIFF_OK);
  EXPECT_EQ(ontoItself, AIFF_ERR_DEST);
  EXPECT_EQ(samePath, AIFF_ERR_DEST);
  EXPECT_EQ(ReadFileBytes(Path("in.wav")), source);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
  ExpectSndfileReads(Path("out.aiff"), 11025, Ramp(300, 0x33));
}

// ---- What a successful conversion keeps ----------------------------------

TEST_F(Failure, FifoWrittenInPlace) {
  WriteSource(200000);
  ASSERT_EQ(mkfifo(Path("out.aiff").c_str(), 0640), 0);
  std::promise<Bytes> received;
  std::thread reader([&] {
    Bytes got;
    const int fd = open(Path("out.aiff").c_str(), O_RDONLY);
    unsigned char block[8192];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, block, sizeof block)) > 0)
      got.insert(got.end(), block, block + n);
    if (fd >= 0) close(fd);
    received.set_value(got);
  });
  const int32_t result = Convert(Path("in.wav"), Path("out.aiff"));
  reader.join();

  EXPECT_EQ(result, AIFF_OK);
  const Bytes source = ReadFileBytes(Path("in.wav"));
  EXPECT_EQ(received.get_future().get(), zaiff_model::Converted(source));
  EXPECT_TRUE(S_ISFIFO(ModeOf(Path("out.aiff"))));
  EXPECT_EQ(ModeOf(Path("out.aiff")) & 07777, 0640u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

TEST_F(Failure, ReplacedKeepsMode) {
  WriteSource(500);
  for (const mode_t mode : {0600u, 0640u, 0705u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(WriteFileBytes(Path("out.aiff"), kOldDestination));
    ASSERT_EQ(chmod(Path("out.aiff").c_str(), mode), 0);
    ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);
    EXPECT_EQ(ModeOf(Path("out.aiff")) & 07777, mode);
    EXPECT_EQ(ReadFileBytes(Path("out.aiff")).size(), 554u);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
  }
}

TEST_F(Failure, NewDestGetsUmaskMode) {
  WriteSource(500);
  const mode_t mask = umask(027);
  const int32_t result = Convert(Path("in.wav"), Path("out.aiff"));
  umask(mask);
  ASSERT_EQ(result, AIFF_OK);
  EXPECT_EQ(ModeOf(Path("out.aiff")) & 07777, 0640u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

// The file written beside the destination must be creatable wherever the
// destination itself is, even when the destination's name is as long as a
// name can be.
TEST_F(Failure, LongestDestinationNamesWork) {
  WriteSource(500);
  std::string japanese;
  for (int i = 0; i < 83; ++i) japanese += "\xE6\x97\xA5";  // 83 x U+65E5, 249 bytes
  for (const std::string& name :
       {std::string(245, 'a') + ".aiff", std::string(250, 'b') + ".aiff", japanese + ".aiff"}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(Convert(Path("in.wav"), Path(name)), AIFF_OK);
    std::vector<std::string> expected{"in.wav", name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(ReadFileBytes(Path(name)).size(), 554u);
    EXPECT_EQ(unlink(Path(name).c_str()), 0);
  }
}

// Converts as an unprivileged user, as root cannot be refused a write:
// in a child that gives up root when the tests run as root. Returns the
// result's low byte (999 shows as 231).
int ConvertAsUser(const std::string& source, const std::string& destination) {
  if (geteuid() != 0) return Convert(source, destination) & 0xFF;
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(Convert(source, destination) & 0xFF);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writing beside the destination and renaming needs only the directory's
// permission; a destination its owner made read-only must still refuse.
TEST_F(Failure, ReadOnlyDestKept) {
  WriteSource(500);
  ASSERT_EQ(chmod(Dir().c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("in.wav").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileBytes(Path("locked.aiff"), kOldDestination));
  ASSERT_EQ(chmod(Path("locked.aiff").c_str(), 0444), 0);
  const std::vector<std::string> before = Entries();

  EXPECT_EQ(ConvertAsUser(Path("in.wav"), Path("locked.aiff")), AIFF_ERR_DEST);
  EXPECT_EQ(ReadFileBytes(Path("locked.aiff")), kOldDestination);
  EXPECT_EQ(Entries(), before);
  // The same user may still create a new file there.
  EXPECT_EQ(ConvertAsUser(Path("in.wav"), Path("new.aiff")), AIFF_OK & 0xFF);
  EXPECT_EQ(ReadFileBytes(Path("new.aiff")).size(), 554u);
}

// A link to a regular file is followed: the file it names gets the result and
// the link stays a link.
TEST_F(Failure, SymlinkTargetReplaced) {
  WriteSource(500);
  ASSERT_EQ(mkdir(Path("store").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileBytes(Path("store/real.aiff"), kOldDestination));
  ASSERT_EQ(symlink("store/real.aiff", Path("out.aiff").c_str()), 0);

  ASSERT_EQ(Convert(Path("in.wav"), Path("out.aiff")), AIFF_OK);

  EXPECT_TRUE(S_ISLNK(ModeOf(Path("out.aiff"))));
  EXPECT_EQ(ReadFileBytes(Path("store/real.aiff")).size(), 554u);
  ExpectSndfileReads(Path("out.aiff"), 11025, Ramp(500, 0x33));
  EXPECT_EQ(Entries(Path("store")), std::vector<std::string>{"real.aiff"});
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff", "store"}));
}

}  // namespace
}  // namespace zaiff_test
