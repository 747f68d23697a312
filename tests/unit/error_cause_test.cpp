// SPDX-License-Identifier: MIT
// A failed call says why: Wave2Aiff leaves errno at the cause of its failure
// (a full disk, a missing directory, no descriptors left, ...), whatever it
// cleaned up on the way out, and so do the file streams the recorder writes
// through. The cases change the process (its user, its limits) in a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/file_stream.h"
#include "process_probe.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

// What an existing destination holds before a conversion. Take reads it back afterwards, so a
// failed call that touched the old file shows as a difference.
const Bytes kOldContent = Hex("4F4C44 0A 01 02 03");

struct Paths {
  std::string source;
  std::string destination;
};

// Declared ahead because the two types need each other: CauseCase::prepare takes a Cause, and
// Cause derives from WithParamInterface<CauseCase>.
class Cause;

struct CauseCase {
  const char* name;
  // Makes the files; returns the paths to convert, or {} after Skip().
  std::function<Paths(Cause& t)> prepare;
  // In the child, before converting: false (errno set) if it cannot be done.
  std::function<bool()> inChild;
  // What Convert must return in the child, and with it the errno it must leave behind.
  int32_t want;
  int error;
};

// googletest finds this by argument-dependent lookup and prints the case name in its messages,
// instead of the raw bytes of a struct it has no printer for.
void PrintTo(const CauseCase& c, std::ostream* os) {
  *os << c.name;
}

// The fixture is also the toolbox for the prepare functions. Those are free lambdas in kCauses, so
// the helpers and Path have to be public.
class Cause : public ScratchDir, public ::testing::WithParamInterface<CauseCase> {
 public:
  using ScratchDir::Path;
  // Makes the source file. Cases that must fail partway through the conversion ask for many more
  // samples than the default. The explicit mode keeps the file readable for the unprivileged child
  // whatever the umask is.
  std::string Source(size_t samples = 3000) {
    const std::string path = Path("in.wav");
    EXPECT_TRUE(
        WriteFileBytes(path, WavBytes(11025, static_cast<uint32_t>(samples), Ramp(samples, 0x20))));
    EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    return path;
  }
  std::string MakeDir(const std::string& name, mode_t mode) {
    const std::string path = Path(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask, so chmod sets the exact one, such as 0777 or
    // the sticky 01777.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string Old(const std::string& path, mode_t mode) {
    EXPECT_TRUE(WriteFileBytes(path, kOldContent));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  // A tmpfs of the given size at Path(name); read-only once what it must hold is in it.
  std::string Tmpfs(const std::string& name, const char* size) {
    const std::string path = MakeDir(name, 0755);
    // Held by the fixture so that the mount outlives prepare and lasts until TearDown. When
    // mounting fails, the helper only records the reason and still returns the path.
    mounted_ = std::make_unique<zaiff_rel::SmallTmpfs>(path, size);
    if (!mounted_->Mounted()) Skip(mounted_->Why());
    // Done after mounting, so it changes the root of the new file system and not the directory
    // hidden beneath it.
    EXPECT_EQ(chmod(path.c_str(), 0777), 0);
    return path;
  }
  // MS_REMOUNT changes the flags of the mount already at the path, which is why source and type
  // can be null. A refusal skips the case instead of failing it.
  void Remount(const std::string& path, unsigned long flags) {
    if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | flags, nullptr) != 0)
      Skip(std::string("cannot remount: ") + std::strerror(errno));
  }
  // Only records the reason; the rest of prepare still runs. GTEST_SKIP returns from the function
  // it stands in, so the test body has to be the one to use it.
  void Skip(const std::string& why) { skip_ = why; }
  bool Root() const { return geteuid() == 0; }

 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // The child may have become another user, who must still be able to pass through the scratch
    // directory to reach the files in it.
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
  }
  void TearDown() override {
    // The mount lies inside the scratch directory, so it has to go before the base class cleans
    // that up.
    mounted_.reset();
    ScratchDir::TearDown();
  }
  std::string skip_;

 private:
  std::unique_ptr<zaiff_rel::SmallTmpfs> mounted_;
};

// Where the tests run as root, the child gives it up: root is refused
// nothing the permission cases need refused.
bool AsUnprivileged() {
  return geteuid() != 0 || BecomeUser(65534, 65534);
}

// Uses up the descriptors of the child, then hands back exactly count of them. With 0 even the
// source cannot be opened; with 1 the source takes the last one and the next open fails with
// EMFILE. The vector holds plain numbers, so the files stay open after the return.
bool LeaveDescriptorsFree(int count) {
  const struct rlimit limit = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  // Running out must be the reason the loop ended, not some other failure of open. The size check
  // also keeps the loop below from popping an empty vector.
  if (errno != EMFILE || static_cast<int>(taken.size()) < count) return false;
  for (int i = 0; i < count; ++i) {
    close(taken.back());
    taken.pop_back();
  }
  return true;
}

// How many reads FailingRead still lets through. With 1, the first call compares 1 <= 0 and
// passes, the second compares 0 <= 0 and fails, and so do those after it.
int readsBeforeFault = 0;
bool FailingRead(size_t) {
  return readsBeforeFault-- <= 0;
}
// Accepts none of the bytes and leaves the int it is handed untouched; WriteFails expects EIO to
// come of this.
size_t FailingWrite(size_t, int*) {
  return 0;
}

const CauseCase kCauses[] = {
    // The source.
    {"NoSource",
     [](Cause& t) {
       return Paths{t.Path("absent.wav"), t.Path("out.aiff")};
     },
     nullptr, AIFF_ERR_SOURCE, ENOENT},
    {"SourceIsDir",
     [](Cause& t) {
       return Paths{t.MakeDir("in.wav", 0755), t.Path("out.aiff")};
     },
     nullptr, AIFF_ERR_SOURCE, EISDIR},
    {"ShortSource",
     [](Cause& t) {
       EXPECT_TRUE(WriteFileBytes(t.Path("in.wav"), Bytes(43, 0x52)));
       return Paths{t.Path("in.wav"), t.Old(t.Path("out.aiff"), 0644)};
     },
     nullptr, AIFF_ERR_SOURCE, ENODATA},
    {"NoReadSource",
     [](Cause& t) {
       const std::string source = t.Source();
       EXPECT_EQ(chmod(source.c_str(), 0), 0);
       return Paths{source, t.Path("out.aiff")};
     },
     AsUnprivileged, AIFF_ERR_SOURCE, EACCES},
    {"ReadFails",
     [](Cause& t) {
       return Paths{t.Source(600000), t.Old(t.Path("out.aiff"), 0644)};
     },
     [] {
       // The failure comes after one good read, so the source has to be big enough to need
       // another. The hooks are set in the child and end with it.
       readsBeforeFault = 1;
       zaiff::StreamSetFaultHooks(FailingRead, nullptr);
       return true;
     },
     AIFF_ERR_SOURCE, EIO},
    {"NoSourceFd",
     [](Cause& t) {
       return Paths{t.Source(), t.Path("out.aiff")};
     },
     [] { return LeaveDescriptorsFree(0); }, AIFF_ERR_SOURCE, EMFILE},
    // Where the destination goes.
    {"DestIsDir",
     [](Cause& t) {
       return Paths{t.Source(), t.MakeDir("out.aiff", 0755)};
     },
     nullptr, AIFF_ERR_DEST, EISDIR},
    {"NoDestDir",
     [](Cause& t) {
       return Paths{t.Source(), t.Path("nowhere/out.aiff")};
     },
     nullptr, AIFF_ERR_DEST, ENOENT},
    {"DestUnderFile",
     [](Cause& t) {
       return Paths{t.Source(), t.Path("in.wav/out.aiff")};
     },
     nullptr, AIFF_ERR_DEST, ENOTDIR},
    {"DestIsSource",
     [](Cause& t) {
       const std::string source = t.Source();
       // The same path on both sides. The snapshot of the destination is then one of the source,
       // and proves that it survives the refusal.
       return Paths{source, source};
     },
     nullptr, AIFF_ERR_DEST, EINVAL},
    {"NoDestFd",
     [](Cause& t) {
       return Paths{t.Source(), t.Path("out.aiff")};
     },
     [] { return LeaveDescriptorsFree(1); }, AIFF_ERR_DEST, EMFILE},
    {"NoNewFd",
     [](Cause& t) {
       // As in NoDestFd the source takes the only free descriptor, but here an old file is in
       // place and must keep its content.
       return Paths{t.Source(), t.Old(t.Path("out.aiff"), 0644)};
     },
     [] { return LeaveDescriptorsFree(1); }, AIFF_ERR_DEST, EMFILE},
    // Permissions. "wb" could open the file in a read-only directory, but
    // nothing can be made beside it; in a sticky directory nothing may take
    // the place of another user's file.
    {"InRoDir",
     [](Cause& t) {
       const std::string dir = t.MakeDir("locked", 0777);
       const std::string out = t.Old(dir + "/out.aiff", 0666);
       // Locked only once the old file is inside, since a test run without root could not create
       // it in a directory of mode 0555.
       EXPECT_EQ(chmod(dir.c_str(), 0555), 0);
       return Paths{t.Source(), out};
     },
     AsUnprivileged, AIFF_ERR_DEST, EACCES},
    {"NewInRoDir",
     [](Cause& t) {
       return Paths{t.Source(), t.MakeDir("locked", 0555) + "/out.aiff"};
     },
     AsUnprivileged, AIFF_ERR_DEST, EACCES},
    {"ReadOnlyFile",
     [](Cause& t) {
       // The directory would let anyone replace the file, so the refusal has to come from the mode
       // of the file itself.
       const std::string dir = t.MakeDir("open", 0777);
       return Paths{t.Source(), t.Old(dir + "/out.aiff", 0444)};
     },
     AsUnprivileged, AIFF_ERR_DEST, EACCES},
    {"StickyDir",
     [](Cause& t) {
       // The old file belongs to whoever runs the tests. Only root can leave it behind and go on
       // as another user; otherwise the child would own the file and be free to replace it.
       if (!t.Root()) t.Skip("needs a file of another user");
       const std::string dir = t.MakeDir("sticky", 01777);
       return Paths{t.Source(), t.Old(dir + "/out.aiff", 0666)};
     },
     AsUnprivileged, AIFF_ERR_DEST, EPERM},
    // Room.
    {"FullDevice",
     [](Cause& t) {
       return Paths{t.Source(300000), "/dev/full"};
     },
     nullptr, AIFF_ERR_DEST, ENOSPC},
    {"FullFs",
     [](Cause& t) {
       const std::string dir = t.Tmpfs("small", "64k");
       return Paths{t.Source(200000), t.Old(dir + "/out.aiff", 0644)};
     },
     nullptr, AIFF_ERR_DEST, ENOSPC},
    {"RoFs",
     [](Cause& t) {
       const std::string dir = t.Tmpfs("ro", "64k");
       const std::string out = t.Old(dir + "/out.aiff", 0666);
       // The old file has to be written first, as nothing can be created after this.
       t.Remount(dir, MS_RDONLY);
       return Paths{t.Source(), out};
     },
     nullptr, AIFF_ERR_DEST, EROFS},
    {"FileSizeLimit",
     [](Cause& t) {
       return Paths{t.Source(300000), t.Old(t.Path("out.aiff"), 0644)};
     },
     [] {
       const struct rlimit limit = {100000, 100000};
       // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the write
       // fail with EFBIG, so the signal is dealt with before the limit is set.
       return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
     },
     AIFF_ERR_DEST, EFBIG},
    {"WriteFails",
     [](Cause& t) {
       return Paths{t.Source(600000), t.Old(t.Path("out.aiff"), 0644)};
     },
     [] {
       zaiff::StreamSetFaultHooks(nullptr, FailingWrite);
       return true;
     },
     AIFF_ERR_DEST, EIO},
};

// The state around a destination, taken before and after a failed conversion. The entries reveal
// leftover or missing files, the content a damaged old file.
struct Snapshot {
  std::vector<std::string> entries;  // of the destination's directory, if it is one
  Bytes content;                     // of the destination, if it is a file
  bool operator==(const Snapshot& o) const { return entries == o.entries && content == o.content; }
};

Snapshot Take(const std::string& destination) {
  Snapshot s;
  struct stat st;
  // For "/x/out.aiff" this gives "/x". In DestUnderFile it gives the source, a regular file, so
  // the entries stay empty.
  const std::string parent = destination.substr(0, destination.rfind('/'));
  if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(parent, ignored))
      s.entries.push_back(e.path().filename().string());
    // Directory order is unspecified, and the comparison goes element by element.
    std::sort(s.entries.begin(), s.entries.end());
  }
  // Leaves out devices: /dev/full would supply zeros without end.
  if (stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    s.content = ReadFileBytes(destination);
  return s;
}

TEST_P(Cause, InErrno) {
  const CauseCase& c = GetParam();
  const Paths paths = c.prepare(*this);
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  // The helpers use EXPECT, which does not stop prepare, so a broken setup is caught here before
  // it can pass for a result.
  ASSERT_FALSE(HasFailure());
  const Snapshot before = Take(paths.destination);

  const ChildOutcome outcome = InChild([&]() -> int32_t {
    // A failed setup comes back as -1 in place of a result from Convert.
    if (c.inChild && !c.inChild()) return -1;
    // The setup can leave a value behind, such as EMFILE from the last open in
    // LeaveDescriptorsFree, which would pass for the expected cause.
    errno = 0;
    return Convert(paths.source, paths.destination);
  });

  EXPECT_EQ(outcome, (ChildOutcome{true, c.want, c.error}));
  // The directory of this device is /dev, which other processes may change meanwhile.
  if (paths.destination != "/dev/full") {
    EXPECT_EQ(Take(paths.destination), before);
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Export, Cause, ::testing::ValuesIn(kCauses),
                         [](const auto& info) { return std::string(info.param.name); });

class Arguments : public ScratchDir {};

// Paths that name no file at all fail as the system would fail them, for a
// conversion and a recording alike.
TEST_F(Arguments, ThatNameNoFileSayWhy) {
  const std::u16string source = U16(Path("in.wav"));
  const std::u16string out = U16(Path("out.aiff"));
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(11025, 10, Ramp(10))));
  // A high surrogate followed by a full stop has no partner, so the name has no UTF-8 form.
  const std::u16string lone = U16(Dir() + "/") + u"a\xD800.aiff";
  const auto convert = [](const AIFFWChar* from, const AIFFWChar* to) {
    // Captures the bare pointers, so the strings they point into must outlive the calls; the
    // locals above do.
    return [=] { return Wave2Aiff(from, to); };
  };
  const auto record = [](const AIFFWChar* to) { return [=] { return AIFFRecorderStart(to); }; };
  struct Call {
    const char* what;
    std::function<int32_t()> call;
    int32_t want;
    int error;
  } const calls[] = {
      {"no source", convert(nullptr, out.c_str()), AIFF_ERR_SOURCE, EINVAL},
      {"no destination", convert(source.c_str(), nullptr), AIFF_ERR_DEST, EINVAL},
      {"empty source", convert(u"", out.c_str()), AIFF_ERR_SOURCE, ENOENT},
      {"empty destination", convert(source.c_str(), u""), AIFF_ERR_DEST, ENOENT},
      {"lone surrogate in the source", convert(lone.c_str(), out.c_str()), AIFF_ERR_SOURCE, EILSEQ},
      {"lone surrogate in the destination", convert(source.c_str(), lone.c_str()), AIFF_ERR_DEST,
       EILSEQ},
      {"no recording path", record(nullptr), AIFF_ERR_DEST, EINVAL},
      {"empty recording path", record(u""), AIFF_ERR_DEST, ENOENT},
      {"lone surrogate in the recording path", record(lone.c_str()), AIFF_ERR_DEST, EILSEQ},
  };
  for (const Call& call : calls) {
    errno = 0;
    const int32_t result = call.call();
    // Saved at once, before the checks and their messages can change errno.
    const int error = errno;
    EXPECT_EQ(result, call.want) << call.what;
    EXPECT_EQ(error, call.error) << call.what << ": " << std::strerror(error);
  }
  // No refused call, conversion or recording, may leave a file behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.wav"});
}

// ---- The streams the recorder writes through ------------------------------

class Streams : public ScratchDir {
 protected:
  void TearDown() override {
    // The hooks outlast a test that stops early at an ASSERT, and would make the streams of later
    // tests fail.
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    ScratchDir::TearDown();
  }
};

// A broken stream keeps saying what broke it: the flush after a full disk,
// the close after that, each return ENOSPC, though neither makes a call that
// could fail with it.
TEST_F(Streams, KeepFirstCause) {
  zaiff::FileStream* full = nullptr;
  ASSERT_EQ(zaiff::StreamOpenReplacing(U16("/dev/full").c_str(), &full), 0);
  const Bytes block(100, 0x11);
  // The write succeeds because the bytes are only buffered; the device refuses them at the flush.
  EXPECT_EQ(zaiff::StreamWrite(block.data(), 1, block.size(), full), block.size());
  EXPECT_EQ(zaiff::StreamError(full), 0);
  EXPECT_EQ(zaiff::StreamFlush(full), ENOSPC);
  EXPECT_EQ(zaiff::StreamError(full), ENOSPC);
  EXPECT_EQ(zaiff::StreamFlush(full), ENOSPC);
  EXPECT_EQ(zaiff::StreamSeek(full, 0), ENOSPC);
  EXPECT_EQ(zaiff::StreamClose(full), ENOSPC);
}

TEST_F(Streams, ReportSystemCause) {
  ASSERT_TRUE(WriteFileBytes(Path("data"), Bytes(1000, 0x22)));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);

  zaiff::FileStream* none = nullptr;
  EXPECT_EQ(zaiff::StreamOpenReplacing(U16(Path("dir")).c_str(), &none), EISDIR);
  EXPECT_EQ(zaiff::StreamOpenRead(U16(Path("missing")).c_str(), &none), ENOENT);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zaiff::StreamOpenRead(nullptr, &none), EINVAL);
  EXPECT_EQ(zaiff::StreamClose(nullptr), EINVAL);

  // A read that fails: the stream stays failed, with the cause, until it
  // is cleared.
  zaiff::FileStream* in = nullptr;
  ASSERT_EQ(zaiff::StreamOpenRead(U16(Path("data")).c_str(), &in), 0);
  readsBeforeFault = 0;
  zaiff::StreamSetFaultHooks(FailingRead, nullptr);
  unsigned char block[100];
  EXPECT_EQ(zaiff::StreamRead(block, 1, sizeof block, in), 0u);
  // Taking the hook away does not heal the stream: the checks that follow still find EIO until the
  // error is cleared.
  zaiff::StreamSetFaultHooks(nullptr, nullptr);
  EXPECT_TRUE(zaiff::StreamFailed(in));
  EXPECT_EQ(zaiff::StreamError(in), EIO);
  zaiff::StreamClearError(in);
  EXPECT_FALSE(zaiff::StreamFailed(in));
  EXPECT_EQ(zaiff::StreamError(in), 0);
  EXPECT_EQ(zaiff::StreamRead(block, 1, sizeof block, in), sizeof block);
  EXPECT_EQ(zaiff::StreamClose(in), 0);

  // Repositioning and cutting a pipe.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  zaiff::FileStream* out = nullptr;
  ASSERT_EQ(
      zaiff::StreamOpenReplacing(U16("/proc/self/fd/" + std::to_string(pipeFds[1])).c_str(), &out),
      0);
  EXPECT_EQ(zaiff::StreamTruncate(out, 0), EINVAL);
  // A stream keeps its first cause, so without this the seek would report EINVAL again instead of
  // ESPIPE. That second error is not cleared, and the close returns it.
  zaiff::StreamClearError(out);
  EXPECT_EQ(zaiff::StreamSeek(out, 0), ESPIPE);
  EXPECT_EQ(zaiff::StreamClose(out), ESPIPE);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace zaiff_test
