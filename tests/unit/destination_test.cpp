// SPDX-License-Identifier: MIT
// Where a conversion's output goes: a descriptor of the process named as a
// path is written through at its offset; a replaced file keeps its owner,
// group and mode without handing out setuid; the file written beside the
// destination is private while it grows where it has a name, and leaves
// nothing when the process dies, and what a killed process left under its
// name is cleared by the next write that names one; and a file a recording
// holds is refused.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "aiff_model.h"
#include "io/file_os.h"
#include "io/file_stream.h"
#include "io/temp_name_claim.h"
#include "test_support.h"

namespace zaiff_test {
namespace {

constexpr size_t kSamples = 3000;
const Bytes kOldContent = Hex("4F4C44 0A 01 02 03");  // "OLD\n" and a few bytes

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

class Destination : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    wav_ = WavBytes(22050, kSamples, Ramp(kSamples, 0x41));
    ASSERT_TRUE(WriteFileBytes(Source(), wav_));
  }
  void TearDown() override {
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    zaiff_test::ForceNamedReplacement(false);
    ScratchDir::TearDown();
  }
  std::string Source() const { return Path("in.wav"); }
  std::string Out() const { return Path("out.aiff"); }
  Bytes Converted() const { return zaiff_model::Converted(wav_); }

 private:
  Bytes wav_;
};

std::string TempKind(bool named) {
  return named ? "Named" : "Anon";
}

// ---- Descriptors of the process ------------------------------------------

struct DescriptorCase {
  const char* name;
  int fd;              // where the child puts the output file
  bool append;         // opened as ">>" opens, over earlier lines; else as ">"
  const char* linkTo;  // nullptr, or the target of a link "named.aiff" in the directory
  // The destination path, worked out in the child (whose PID it may hold).
  std::function<std::string(const std::string& dir)> spell;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
  *os << c.name;
}

const DescriptorCase kDescriptorCases[] = {
    {"DevStdout", 1, false, nullptr, [](const std::string&) { return "/dev/stdout"; }},
    {"StdoutAppend", 1, true, nullptr, [](const std::string&) { return "/dev/stdout"; }},
    {"DevStderr", 2, false, nullptr, [](const std::string&) { return "/dev/stderr"; }},
    {"DevFd", 7, false, nullptr, [](const std::string&) { return "/dev/fd/7"; }},
    {"SelfAppend", 7, true, nullptr, [](const std::string&) { return "/proc/self/fd/7"; }},
    {"ProcPidFd", 7, false, nullptr,
     [](const std::string&) { return "/proc/" + std::to_string(getpid()) + "/fd/7"; }},
    {"ThreadSelf", 7, false, nullptr, [](const std::string&) { return "/proc/thread-self/fd/7"; }},
    {"Dots", 1, false, nullptr, [](const std::string&) { return "/dev/../dev/./stdout"; }},
};

class FdPath : public Destination, public ::testing::WithParamInterface<DescriptorCase> {};

// As `{ echo BEFORE; convert in.wav PATH; echo AFTER; } > g.out` (or >>):
// every line stays, the output sits between them, and g.out is the same file.
TEST_P(FdPath, AtOffset) {
  const DescriptorCase& c = GetParam();
  const std::string out = Path("g.out");
  const Bytes earlier = c.append ? Text("EARLIER\n") : Bytes{};
  ASSERT_TRUE(WriteFileBytes(out, earlier));
  if (c.linkTo) {
    ASSERT_EQ(symlink(c.linkTo, Path("named.aiff").c_str()), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  const std::vector<std::string> entries = Entries();
  const std::string dir = Dir(), source = Source();

  const ChildOutcome outcome = InChild([&]() -> int32_t {
    const int fd = open(out.c_str(), O_WRONLY | (c.append ? O_APPEND : O_TRUNC));
    if (fd < 0 || dup2(fd, c.fd) < 0) return -1;
    if (fd != c.fd) close(fd);
    if (write(c.fd, "BEFORE\n", 7) != 7) return -2;
    const int32_t result = Convert(source, c.spell(dir));
    const int error = errno;
    if (write(c.fd, "AFTER\n", 6) != 6) return -3;
    errno = error;
    return result;
  });

  EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_OK, outcome.error}));
  EXPECT_EQ(ReadFileBytes(out),
            Concat(Concat(Concat(earlier, Text("BEFORE\n")), Converted()), Text("AFTER\n")));
  struct stat after;
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file behind the descriptor was replaced";
  EXPECT_EQ(Entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(Dest, FdPath, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A name someone planted that leads to a descriptor of the process is no
// way to write into it: a link (or a chain of them, or a directory reached
// through one) to /proc/self/fd/N, /dev/fd/N or /dev/stdout is refused with
// ELOOP, by a conversion and a recording alike, and nothing reaches N.
struct PlantedCase {
  const char* name;
  bool pipe;  // N is a pipe's end; else a file's
  int fd;     // N
  // The links to make in the directory (name, target), worked out in the
  // child, and the destination given.
  std::function<std::vector<std::pair<std::string, std::string>>()> links;
  const char* destination;
};

void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

using Links = std::vector<std::pair<std::string, std::string>>;

const PlantedCase kPlantedCases[] = {
    {"ProcSelfFd", false, 7,
     [] {
       return Links{{"p.aiff", "/proc/self/fd/7"}};
     },
     "p.aiff"},
    {"DevFdPipe", true, 7,
     [] {
       return Links{{"p.aiff", "/dev/fd/7"}};
     },
     "p.aiff"},
    {"DevStdout", false, 1,
     [] {
       return Links{{"p.aiff", "/dev/stdout"}};
     },
     "p.aiff"},
    {"ProcPidFd", true, 7,
     [] {
       return Links{{"p.aiff", "/proc/" + std::to_string(getpid()) + "/fd/7"}};
     },
     "p.aiff"},
    {"ChainOfLinks", false, 7,
     [] {
       return Links{{"p.aiff", "q.aiff"}, {"q.aiff", "r.aiff"}, {"r.aiff", "/proc/self/fd/7"}};
     },
     "p.aiff"},
    {"DirLink", true, 7,
     [] {
       return Links{{"fds", "/proc/self/fd"}};
     },
     "fds/7"},
};

class Planted : public Destination, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(Planted, FdRefused) {
  const PlantedCase& c = GetParam();
  const std::string host = Path("host.log"), dir = Dir(), source = Source();
  ASSERT_TRUE(WriteFileBytes(host, Text("HOST\n")));
  for (const char* what : {"convert", "record"}) {
    SCOPED_TRACE(what);
    const bool record = std::string(what) == "record";
    const ChildOutcome outcome = InChild([&]() -> int32_t {
      int ends[2] = {-1, -1};
      int fd = -1;
      if (c.pipe) {
        if (pipe2(ends, O_NONBLOCK) != 0) return -1;
        fd = ends[1];
      } else {
        fd = open(host.c_str(), O_WRONLY | O_APPEND);
      }
      if (fd < 0 || dup2(fd, c.fd) < 0) return -1;
      for (const auto& link : c.links()) {
        const std::string at = dir + "/" + link.first;
        unlink(at.c_str());
        if (symlink(link.second.c_str(), at.c_str()) != 0) return -2;
      }
      const std::string destination = dir + "/" + c.destination;
      errno = 0;
      const int32_t result =
          record ? AIFFRecorderStart(U16(destination).c_str()) : Convert(source, destination);
      const int error = errno;
      char got;
      if (c.pipe && read(ends[0], &got, 1) != -1) return -3;  // something reached the pipe
      AIFFRecorderStop();
      errno = error;
      return result;
    });
    EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_ERR_DEST, ELOOP}));
    EXPECT_EQ(ReadFileBytes(host), Text("HOST\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Planted, ::testing::ValuesIn(kPlantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A link to an ordinary file is followed, the file it names replaced and the
// link kept; a link to nothing is replaced by the new file itself, for a
// conversion and a recording alike, and nothing is made where it pointed.
TEST_F(Destination, LinksFollowed) {
  const std::string source = Source();
  ASSERT_TRUE(WriteFileBytes(Path("real.aiff"), kOldContent));
  ASSERT_EQ(symlink("real.aiff", Path("live.aiff").c_str()), 0);
  ASSERT_EQ(symlink("missing.aiff", Path("dangling.aiff").c_str()), 0);
  ASSERT_EQ(symlink("missing2.aiff", Path("dangling2.aiff").c_str()), 0);

  EXPECT_EQ(Convert(source, Path("live.aiff")), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Path("real.aiff")), Converted());
  struct stat st;
  ASSERT_EQ(lstat(Path("live.aiff").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  EXPECT_EQ(Convert(source, Path("dangling.aiff")), AIFF_OK);
  ASSERT_EQ(lstat(Path("dangling.aiff").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileBytes(Path("dangling.aiff")), Converted());

  // The recording (into the tests' scripted device) makes its file in the
  // link's place.
  ASSERT_EQ(AIFFRecorderStart(U16(Path("dangling2.aiff")).c_str()), AIFF_OK);
  AIFFRecorderStop();
  ASSERT_EQ(lstat(Path("dangling2.aiff").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileBytes(Path("dangling2.aiff")).size(), 54u);
  EXPECT_FALSE(Exists(Path("missing2.aiff")));
  EXPECT_FALSE(Exists(Path("missing.aiff")));
}

// A link into another file system: the file it names is replaced there,
// with its mode, though the new file was begun beside the link.
TEST_F(Destination, CrossFsLinkReplaced) {
  struct stat here, there;
  ASSERT_EQ(stat(Dir().c_str(), &here), 0);
  std::string elsewhere = "/dev/shm/zaiff-test-XXXXXX";
  if (stat("/dev/shm", &there) != 0 || there.st_dev == here.st_dev || !mkdtemp(&elsewhere[0]))
    GTEST_SKIP() << "no other file system in /dev/shm";
  struct Remover {
    std::string path;
    ~Remover() { std::filesystem::remove_all(path); }
  } remover{elsewhere};
  const std::string target = elsewhere + "/kept.aiff";
  ASSERT_TRUE(WriteFileBytes(target, kOldContent));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(symlink(target.c_str(), Out().c_str()), 0);

  EXPECT_EQ(Convert(Source(), Out()), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(target), Converted());
  struct stat st;
  ASSERT_EQ(lstat(Out().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << st.st_mode;
  EXPECT_EQ(Entries(elsewhere), std::vector<std::string>{"kept.aiff"});
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

// A descriptor that is closed, or open only for reading, cannot take the
// output; the file behind it is neither reopened nor replaced.
TEST_F(Destination, UnwritableFdRefused) {
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  const std::vector<std::string> entries = Entries();
  const std::string out = Out(), source = Source();
  const ChildOutcome readOnly = InChild([&]() -> int32_t {
    const int fd = open(out.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 7) < 0) return -1;
    return Convert(source, "/dev/fd/7");
  });
  const ChildOutcome closed = InChild([&]() -> int32_t {
    close(9);
    return Convert(source, "/proc/self/fd/9");
  });
  EXPECT_EQ(readOnly, (ChildOutcome{true, AIFF_ERR_DEST, EBADF}));
  EXPECT_EQ(closed, (ChildOutcome{true, AIFF_ERR_DEST, EBADF}));
  EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
  EXPECT_EQ(Entries(), entries);
}

// ---- Owner, group and mode of a replaced file ------------------------------

struct OwnerCase {
  const char* name;
  uid_t asUid;  // who converts: 0 stays root
  gid_t asGid;
  std::vector<gid_t> asGroups;
  uid_t oldUid;
  gid_t oldGid;
  mode_t oldMode;
  uid_t wantUid;
  gid_t wantGid;
  mode_t wantMode;
};

void PrintTo(const OwnerCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kUsers = 100;

const OwnerCase kOwnerCases[] = {
    {"RootOwner", 0, 0, {}, kNobody, kNogroup, 0640, kNobody, kNogroup, 0640},
    {"RootSuid", 0, 0, {}, kNobody, kNogroup, 04755, kNobody, kNogroup, 04755},
    {"UserGroup", kNobody, kNogroup, {kUsers}, kNobody, kUsers, 02775, kNobody, kUsers, 02775},
    {"UserNoSuid", kNobody, kNogroup, {}, 0, 0, 04777, kNobody, kNogroup, 0777},
    {"UserNoSgid", kNobody, kNogroup, {}, kNobody, kUsers, 02770, kNobody, kNogroup, 0770},
};

class NewOwner : public Destination,
                 public ::testing::WithParamInterface<std::tuple<OwnerCase, bool>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    Destination::SetUp();
  }
};

TEST_P(NewOwner, Owner) {
  const OwnerCase& c = std::get<0>(GetParam());
  const bool named = std::get<1>(GetParam());
  ASSERT_EQ(chmod(Dir().c_str(), 0777), 0);
  ASSERT_EQ(chmod(Source().c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  ASSERT_EQ(chown(Out().c_str(), c.oldUid, c.oldGid), 0);
  ASSERT_EQ(chmod(Out().c_str(), c.oldMode), 0);
  const std::string source = Source(), out = Out();

  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(named));
  const ChildOutcome outcome = InChild([&]() -> int32_t {
    if (c.asUid != 0 && !BecomeUser(c.asUid, c.asGid, c.asGroups)) return -1;
    return Convert(source, out);
  });

  EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_OK, outcome.error}));
  struct stat st;
  ASSERT_EQ(stat(Out().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, c.wantUid);
  EXPECT_EQ(st.st_gid, c.wantGid);
  EXPECT_EQ(st.st_mode & 07777, c.wantMode) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(ReadFileBytes(Out()), Converted());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

INSTANTIATE_TEST_SUITE_P(Dest, NewOwner,
                         ::testing::Combine(::testing::ValuesIn(kOwnerCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  TempKind(std::get<1>(info.param));
                         });

template <size_t N>
bool InstallFilter(struct sock_filter (&filter)[N]) {
  struct sock_fprog program = {static_cast<unsigned short>(N), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes every later call of system call nr in this process fail with error.
bool FailSystemCall(long nr, int error) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallFilter(filter);
}

// Makes linkat refuse to name a file from its descriptor (AT_EMPTY_PATH)
// with ENOENT, as kernels before 6.10 do for callers without
// CAP_DAC_READ_SEARCH.
bool RefuseLinkingDescriptors() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallFilter(filter);
}

// As a kernel before 6.10 with no /proc mounted: linkat names no file from
// its descriptor, the link through /proc finds nothing (ENOENT), and
// neither does a look at /proc.
bool RefuseNamingDescriptors() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_access, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat, 2, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH | AT_SYMLINK_FOLLOW, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return InstallFilter(filter);
}

// Where the kernel will not name a file from its descriptor, the finished
// file is named through /proc instead, for a free name and a replaced file
// alike, and so are the conversions after it.
TEST_F(Destination, NamedThroughProc) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a free name");
    if (existing) {
      ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
    } else {
      unlink(Out().c_str());
    }
    const std::string source = Source(), out = Out();
    const ChildOutcome outcome = InChild([&]() -> int32_t {
      if (!RefuseLinkingDescriptors()) return -1;
      const int32_t first = Convert(source, out);
      return first == AIFF_OK ? Convert(source, out) : first;
    });
    EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_OK, outcome.error}));
    EXPECT_EQ(ReadFileBytes(Out()), Converted());
    EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
  }
}

// Where no way to name an unnamed file is left, the finished file is
// copied into a named one and that is moved into place: for each way of
// taking the name, twice in a process (the second time a named file is
// made from the start), and with nothing left beside the destination.
TEST_F(Destination, NamedByCopyWithoutProc) {
  const struct {
    const char* name;
    zaiff::OsPlacement placement;
    bool existing;
  } cases[] = {
      {"link first, free", zaiff::OsPlacement::kLinkFirst, false},
      {"link first, replacing", zaiff::OsPlacement::kLinkFirst, true},
      {"look first, replacing", zaiff::OsPlacement::kLookFirst, true},
      {"no clobber, free", zaiff::OsPlacement::kNoClobber, false},
  };
  const Bytes content = {'n', 'e', 'w'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Out().c_str());
    if (c.existing) {
      ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
    }
    const std::u16string out = U16(Out());
    const ChildOutcome outcome = InChild([&]() -> int32_t {
      if (!RefuseNamingDescriptors()) return -1;
      for (int round = 0; round < 2; ++round) {
        if (round == 1 && c.placement == zaiff::OsPlacement::kNoClobber) {
          unlink(Out().c_str());
        }
        zaiff::FileStream* stream = nullptr;
        const auto* path = reinterpret_cast<const AIFFWChar*>(out.c_str());
        const int opened =
            zaiff::StreamOpenReplacing(path, &stream, nullptr, -1, nullptr, c.placement);
        if (opened != 0) return opened;
        zaiff::StreamWrite(content.data(), 1, content.size(), stream);
        if (const int cause = zaiff::StreamCommit(stream)) return cause;
      }
      return 0;
    });
    EXPECT_EQ(outcome, (ChildOutcome{true, 0, outcome.error}));
    EXPECT_EQ(ReadFileBytes(Out()), content);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
  }
}

struct RefusedCall {
  const char* name;
  long nr;
  int error;
  uid_t oldUid;  // the old file's owner: another user's makes fchown necessary
};

void PrintTo(const RefusedCall& c, std::ostream* os) {
  *os << c.name;
}

const RefusedCall kRefusedCalls[] = {
    {"NoChmod", SYS_fchmod, EIO, 0},
    {"NoChown", SYS_fchown, EIO, kNobody},
    {"RoFsChown", SYS_fchown, EROFS, kNobody},
};

class Perms : public Destination,
              public ::testing::WithParamInterface<std::tuple<RefusedCall, bool>> {};

// Were the new file to take the old one's place with the mode or owner it
// was created with, others would find it changed: the conversion fails.
// An fchown refused with EPERM is not one of these: the caller then keeps
// the file, without setuid or setgid (NewOwner above).
TEST_P(Perms, KeepOld) {
  const RefusedCall& c = std::get<0>(GetParam());
  const bool named = std::get<1>(GetParam());
  if (c.oldUid != geteuid() && geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  ASSERT_EQ(chmod(Out().c_str(), 0644), 0);
  if (c.oldUid != geteuid()) {
    ASSERT_EQ(chown(Out().c_str(), c.oldUid, static_cast<gid_t>(-1)), 0);
  }
  const std::vector<std::string> entries = Entries();
  const std::string source = Source(), out = Out();

  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(named));
  const ChildOutcome outcome = InChild([&]() -> int32_t {
    if (!FailSystemCall(c.nr, c.error)) return -1;
    return Convert(source, out);
  });

  EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_ERR_DEST, c.error}));
  EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
  EXPECT_EQ(Entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(Dest, Perms,
                         ::testing::Combine(::testing::ValuesIn(kRefusedCalls), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  TempKind(std::get<1>(info.param));
                         });

// A file system that refuses any change of owner says so with EPERM, or with
// EACCES (a CIFS mount): either way the caller keeps the new file, without
// setuid or setgid, as when the caller may not give a file away.
TEST_F(Destination, RefusedChownKeepsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  for (const int refusal : {EPERM, EACCES}) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(std::string(std::strerror(refusal)) + ", " + TempKind(named));
      ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
      ASSERT_EQ(chown(Out().c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(chmod(Out().c_str(), 04755), 0);
      const std::string source = Source(), out = Out();
      ASSERT_TRUE(zaiff_test::ForceNamedReplacement(named));
      const ChildOutcome outcome = InChild([&]() -> int32_t {
        if (!FailSystemCall(SYS_fchown, refusal)) return -1;
        return Convert(source, out);
      });
      EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_OK, outcome.error}));
      struct stat st;
      ASSERT_EQ(stat(Out().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(ReadFileBytes(Out()), Converted());
      EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
    }
  }
}

// ---- ACLs and extended attributes of a replaced file --------------------------

// What command printed on stdout; false when it could not run or failed.
bool RunCommand(const std::string& command, std::string* out) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return false;
  out->clear();
  char chunk[4096];
  while (const size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out->append(chunk, n);
  return pclose(pipe) == 0;
}

bool RunCommand(const std::string& command) {
  std::string ignored;
  return RunCommand(command, &ignored);
}

// The ACL and the user.* attributes of path as getfacl and getfattr print
// them, the lines naming the file left out.
std::string AttrsOf(const std::string& path) {
  std::string acl, user;
  RunCommand("getfacl --omit-header --numeric --absolute-names '" + path + "'", &acl);
  RunCommand("getfattr --dump --absolute-names --match='^user\\.' '" + path + "'", &user);
  const size_t header = user.find('\n');
  return acl + "--\n" + (header == std::string::npos ? user : user.substr(header + 1));
}

class Attributes : public Destination {
 protected:
  void SetUp() override {
    Destination::SetUp();
    if (HasFatalFailure()) return;
    const std::string probe = Path("probe");
    ASSERT_TRUE(WriteFileBytes(probe, kOldContent));
    if (!RunCommand("setfacl -m u:65534:r '" + probe + "'"))
      GTEST_SKIP() << "setfacl is missing, or the file system of " << Dir()
                   << " refuses POSIX ACLs";
    if (!RunCommand("setfattr -n user.probe -v 1 '" + probe + "'"))
      GTEST_SKIP() << "setfattr is missing, or the file system of " << Dir()
                   << " refuses user.* attributes";
    ASSERT_EQ(unlink(probe.c_str()), 0);
  }
};

struct AttrCase {
  const char* name;
  const char* acl;         // setfacl -m of the old file, or nullptr
  bool userAttrs;          // the old file has user.* attributes
  const char* defaultAcl;  // setfacl -d -m of the directory once the old file is there
};

void PrintTo(const AttrCase& c, std::ostream* os) {
  *os << c.name;
}

const AttrCase kAttrCases[] = {
    // The mask (the mode's group bits) grants rw for the named user only.
    {"WideMaskAcl", "u:65534:rw,g::r", false, nullptr},
    {"UserAttrs", nullptr, true, nullptr},
    {"AclAndUser", "u:65534:r,g:100:rw", true, nullptr},
    // The new file would take the default ACL; the old one had none.
    {"NoAclDefault", nullptr, false, "u:65534:rwx"},
    {"AclOtherDefault", "u:65534:r", false, "g:100:rwx"},
};

class Attrs : public Attributes,
              public ::testing::WithParamInterface<std::tuple<AttrCase, bool>> {};

// The replacement grants no one more, or less, than the old file did, and
// carries its user.* attributes (as cp -a and install do).
TEST_P(Attrs, Kept) {
  const AttrCase& c = std::get<0>(GetParam());
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(std::get<1>(GetParam())));
  const std::string out = Out();
  ASSERT_TRUE(WriteFileBytes(out, kOldContent));
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  if (c.acl) {
    ASSERT_TRUE(RunCommand("setfacl -m " + std::string(c.acl) + " '" + out + "'"));
  }
  if (c.userAttrs) {
    ASSERT_TRUE(RunCommand("setfattr -n user.origin -v microphone '" + out + "'"));
    ASSERT_TRUE(RunCommand("setfattr -n user.empty '" + out + "'"));
  }
  if (c.defaultAcl) {
    ASSERT_TRUE(RunCommand("setfacl -d -m " + std::string(c.defaultAcl) + " '" + Dir() + "'"));
  }
  const std::string before = AttrsOf(out);
  struct stat old;
  ASSERT_EQ(stat(out.c_str(), &old), 0);

  EXPECT_EQ(Convert(Source(), out), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(out), Converted());
  EXPECT_EQ(AttrsOf(out), before);
  struct stat now;
  ASSERT_EQ(stat(out.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777) << std::oct << now.st_mode;
}

INSTANTIATE_TEST_SUITE_P(Dest, Attrs,
                         ::testing::Combine(::testing::ValuesIn(kAttrCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  TempKind(std::get<1>(info.param));
                         });

struct FreshCase {
  const char* name;
  mode_t umask;
  const char* defaultAcl;  // setfacl -d -m of the directory, or nullptr
};

void PrintTo(const FreshCase& c, std::ostream* os) {
  *os << c.name;
}

class Fresh : public Attributes, public ::testing::WithParamInterface<FreshCase> {};

// A file for a free name has the mode and ACL a plain open gives a new file
// in that directory, whatever the new file had while it was written.
TEST_P(Fresh, PlainMode) {
  const FreshCase& c = GetParam();
  if (c.defaultAcl) {
    ASSERT_TRUE(RunCommand("setfacl -d -m " + std::string(c.defaultAcl) + " '" + Dir() + "'"));
  }
  const mode_t mask = umask(c.umask);
  const int plain = open(Path("plain").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int32_t result = Convert(Source(), Out());
  umask(mask);
  ASSERT_GE(plain, 0);
  close(plain);

  EXPECT_EQ(result, AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Out()), Converted());
  struct stat made, expected;
  ASSERT_EQ(stat(Out().c_str(), &made), 0);
  ASSERT_EQ(stat(Path("plain").c_str(), &expected), 0);
  EXPECT_EQ(made.st_mode & 07777, expected.st_mode & 07777) << std::oct << made.st_mode;
  EXPECT_EQ(AttrsOf(Out()), AttrsOf(Path("plain")));
}

const FreshCase kFreshCases[] = {
    {"Umask022", 022, nullptr},
    {"Umask077", 077, nullptr},
    {"Umask0", 0, nullptr},
    {"DefaultAcl", 022, "u:65534:rw"},
};

INSTANTIATE_TEST_SUITE_P(Dest, Fresh, ::testing::ValuesIn(kFreshCases),
                         [](const auto& info) { return std::string(info.param.name); });

class AttrsRefused : public Attributes, public ::testing::WithParamInterface<bool> {};

// A file system that takes no attributes on the new file: an ACL that
// cannot follow would leave the group with the mask's rights, so the
// replacement fails and the old file stays; user.* attributes are not
// worth failing for.
TEST_P(AttrsRefused, Fail) {
  const bool withAcl = GetParam();
  const std::string source = Source(), out = Out();
  ASSERT_TRUE(WriteFileBytes(out, kOldContent));
  ASSERT_TRUE(RunCommand("setfattr -n user.origin -v microphone '" + out + "'"));
  if (withAcl) {
    ASSERT_TRUE(RunCommand("setfacl -m u:65534:rw '" + out + "'"));
  }
  const std::string before = AttrsOf(out);
  const std::vector<std::string> entries = Entries();

  const ChildOutcome outcome = InChild([&]() -> int32_t {
    if (!FailSystemCall(SYS_fsetxattr, EOPNOTSUPP)) return -1;
    return Convert(source, out);
  });

  if (withAcl) {
    EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_ERR_DEST, EOPNOTSUPP}));
    EXPECT_EQ(ReadFileBytes(out), kOldContent);
    EXPECT_EQ(AttrsOf(out), before);
  } else {
    EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_OK, outcome.error}));
    EXPECT_EQ(ReadFileBytes(out), Converted());
  }
  EXPECT_EQ(Entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(Dest, AttrsRefused, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WithAcl" : "UserOnly");
});

// ---- The file beside the destination ----------------------------------------

// What the write hook saw of files open in scanDir other than the source.
std::string scanDir;
std::string scanSkip;
bool tempSeen = false;
mode_t tempModes = 0;
size_t namesWhileWritten = 0;

size_t InspectOpenFiles(size_t bytes, int*) {
  namesWhileWritten =
      std::filesystem::is_directory(scanDir)
          ? static_cast<size_t>(std::distance(std::filesystem::directory_iterator(scanDir),
                                              std::filesystem::directory_iterator()))
          : 0;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return bytes;
  while (const dirent* e = readdir(fds)) {
    const std::string link = "/proc/self/fd/" + std::string(e->d_name);
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string named(target, static_cast<size_t>(n));
    struct stat st;
    if (named.compare(0, scanDir.size() + 1, scanDir + "/") != 0 || named == scanSkip ||
        stat(link.c_str(), &st) != 0)
      continue;
    tempSeen = true;
    tempModes |= st.st_mode & 07777;
  }
  closedir(fds);
  return bytes;
}

class Temp : public Destination, public ::testing::WithParamInterface<bool> {};

// Before it is complete the new file must not be open to those the old
// file's mode lets in: a reader could hold it open and see it grow. A file
// with a name is kept private while written; an unnamed one has no name to
// open it by (only this process's /proc entries reach it, and whoever may
// open those may read the process's memory), so it has the mode a plain
// open gives and no name appears beside the destination until it is done.
TEST_P(Temp, PrivateUntilMode) {
  const bool named = GetParam();
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(named));
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  ASSERT_EQ(chmod(Out().c_str(), 0666), 0);
  scanDir = Dir();
  scanSkip = Source();
  tempSeen = false;
  tempModes = 0;
  const size_t namesBefore = Entries().size();
  const mode_t mask = umask(0);
  zaiff::StreamSetFaultHooks(nullptr, InspectOpenFiles);
  const int32_t result = Convert(Source(), Out());
  zaiff::StreamSetFaultHooks(nullptr, nullptr);
  umask(mask);

  EXPECT_EQ(result, AIFF_OK);
  EXPECT_TRUE(tempSeen);
  EXPECT_EQ(tempModes, named ? 0600u : 0666u) << std::oct << tempModes;
  EXPECT_EQ(namesWhileWritten, namesBefore + (named ? 1 : 0));
  struct stat st;
  ASSERT_EQ(stat(Out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

std::string takeMeanwhile;

size_t TakeTheNameMeanwhile(size_t bytes, int*) {
  if (!takeMeanwhile.empty()) WriteFileBytes(takeMeanwhile, kOldContent);
  takeMeanwhile.clear();
  return bytes;
}

// A name that was free when the conversion began but is taken before it
// ends (by another program, or another conversion to the same name) is
// replaced by the finished file, as an existing file is, with nothing left
// beside it.
TEST_P(Temp, NameTakenMeanwhile) {
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(GetParam()));
  takeMeanwhile = Out();
  zaiff::StreamSetFaultHooks(nullptr, TakeTheNameMeanwhile);
  const int32_t result = Convert(Source(), Out());
  zaiff::StreamSetFaultHooks(nullptr, nullptr);
  EXPECT_TRUE(takeMeanwhile.empty()) << "no write went through the hook";
  EXPECT_EQ(result, AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Out()), Converted());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.wav", "out.aiff"}));
}

int killPipe = -1;

size_t StopForever(size_t, int*) {
  const char ready = 'w';
  if (write(killPipe, &ready, 1) != 1) _exit(3);
  for (;;) pause();
}

// SIGKILL while the output is written: an unnamed file vanishes with the
// process; a named one stays, under the one name cleanup can look for.
TEST_P(Temp, KilledIsFindable) {
  const bool named = GetParam();
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(named));
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    killPipe = ready[1];
    zaiff::StreamSetFaultHooks(nullptr, StopForever);
    Convert(Source(), Out());
    _exit(2);
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  char got = 0;
  const ssize_t n = read(ready[0], &got, 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(n, 1) << "the child never wrote";
  ASSERT_TRUE(WIFSIGNALED(status));

  std::vector<std::string> entries = Entries();
  if (named) {
    ASSERT_EQ(entries.size(), 3u);
    const std::string prefix = ".out.aiff." + std::to_string(child) + "-";
    const std::string left = entries[0];
    EXPECT_EQ(left.compare(0, prefix.size(), prefix), 0) << left;
    EXPECT_TRUE(left.size() > prefix.size() + 4 &&
                left.find_first_not_of("0123456789", prefix.size()) == left.size() - 4 &&
                left.compare(left.size() - 4, 4, ".tmp") == 0)
        << left;
    entries.erase(entries.begin());
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"in.wav", "out.aiff"}));
  EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
}

// Names beside the destination that other files already have (left by a
// killed process whose PID came round again) are passed over, however many,
// and left as they are. An unnamed file meets them only when it is named.
TEST_P(Temp, TakenNamesKept) {
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(GetParam()));
  const Bytes leftover = Text("leftover");
  for (const int takenNames : {1, 8, 40}) {
    SCOPED_TRACE(takenNames);
    ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
    // The next names this process will try.
    const unsigned long next = zaiff::tempNameSerial.load();
    std::vector<std::string> taken;
    for (int n = 0; n < takenNames; ++n) {
      taken.push_back(Path(".out.aiff." + std::to_string(getpid()) + "-" +
                           std::to_string(next + static_cast<unsigned long>(n)) + ".tmp"));
      ASSERT_TRUE(WriteFileBytes(taken.back(), leftover));
    }
    const std::vector<std::string> before = Entries();

    EXPECT_EQ(Convert(Source(), Out()), AIFF_OK);
    EXPECT_EQ(ReadFileBytes(Out()), Converted());
    EXPECT_EQ(Entries(), before);
    for (const std::string& name : taken) {
      EXPECT_EQ(ReadFileBytes(name), leftover);
      ASSERT_EQ(unlink(name.c_str()), 0);
    }
  }
}

// Many threads replacing one file at once: each conversion succeeds, none
// runs out of names, and the file is one of the results whole.
TEST_P(Temp, ThreadsAllSucceed) {
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(GetParam()));
  constexpr int kThreads = 40;
  std::vector<std::string> sources;
  std::vector<Bytes> results;
  for (int t = 0; t < kThreads; ++t) {
    const Bytes wav = WavBytes(11025, 5000, Ramp(5000, static_cast<uint8_t>(t)));
    sources.push_back(Path("in" + std::to_string(t) + ".wav"));
    ASSERT_TRUE(WriteFileBytes(sources.back(), wav));
    results.push_back(zaiff_model::Converted(wav));
  }
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  std::atomic<int> ready{0};
  std::vector<int32_t> outcome(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 4 && outcome[t] == 0; ++round) {
        const int32_t result = Convert(sources[t], Out());
        if (result != AIFF_OK) outcome[t] = result;
      }
      if (outcome[t] == 0) outcome[t] = AIFF_OK;
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(outcome, std::vector<int32_t>(kThreads, AIFF_OK));
  const Bytes final = ReadFileBytes(Out());
  EXPECT_NE(std::find(results.begin(), results.end(), final), results.end())
      << "the file is no one conversion's whole result";
  std::vector<std::string> expected = {"out.aiff"};
  for (int t = 0; t < kThreads; ++t) expected.push_back("in" + std::to_string(t) + ".wav");
  expected.push_back("in.wav");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Dest, Temp, ::testing::Bool(),
                         [](const auto& info) { return TempKind(info.param); });

// ---- What killed processes left ----------------------------------------------

// A PID that names no process: a child's, once it is reaped.
pid_t DeadPid() {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return child;
}

struct LeftoverCase {
  const char* name;
  bool named;      // the new file has a name from the start
  bool replacing;  // a file is at the destination already
  bool removed;    // a temporary name is made, so the dead process's files go
};

void PrintTo(const LeftoverCase& c, std::ostream* os) {
  *os << c.name;
}

class Leftovers : public Destination, public ::testing::WithParamInterface<LeftoverCase> {};

// Files named as a replacing write names its temporary, left by a process
// that no longer exists and owned by the caller, are removed from the
// directory a temporary name is made in; whatever else only looks like one
// stays.
TEST_P(Leftovers, Gone) {
  const LeftoverCase& c = GetParam();
  const pid_t deadPid = DeadPid();
  ASSERT_GT(deadPid, 0);
  const std::string dead = std::to_string(deadPid);
  const std::string live = std::to_string(getppid());
  const Bytes left = Text("left");
  const std::vector<std::string> ofTheDead = {
      ".out.aiff." + dead + "-0.tmp",
      ".x.aiff." + dead + "-3.tmp",
      ".a.b-1.wav." + dead + "-12.tmp",
  };
  std::vector<std::string> others = {
      ".x.aiff." + live + "-1.tmp",  // a live process's, whoever's it is
      "x.aiff." + dead + "-3.tmp",   ".x.aiff." + dead + "-3.tmpx", ".x.aiff." + dead + "-03.tmp",
      ".x.aiff.0" + dead + "-3.tmp", ".x.aiff." + dead + ".tmp",    ".x.aiff." + dead + "-.tmp",
      "." + dead + "-3.tmp",         ".x.aiff-" + dead + "-3.tmp",
  };
  for (const std::string& name : ofTheDead) ASSERT_TRUE(WriteFileBytes(Path(name), left));
  for (const std::string& name : others) ASSERT_TRUE(WriteFileBytes(Path(name), left));
  const std::string directory = ".d.aiff." + dead + "-1.tmp";
  const std::string link = ".l.aiff." + dead + "-1.tmp";
  ASSERT_EQ(mkdir(Path(directory).c_str(), 0700), 0);
  ASSERT_EQ(symlink("in.wav", Path(link).c_str()), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
  const std::string elsewhere = "sub/.x.aiff." + dead + "-4.tmp";
  ASSERT_TRUE(WriteFileBytes(Path(elsewhere), left));
  others.insert(others.end(), {directory, link, "sub"});
  if (geteuid() == 0) {
    const std::string strangers = ".y.aiff." + dead + "-2.tmp";
    ASSERT_TRUE(WriteFileBytes(Path(strangers), left));
    ASSERT_EQ(chown(Path(strangers).c_str(), 65534, 65534), 0);
    others.push_back(strangers);
  }
  if (c.replacing) {
    ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  }
  ASSERT_TRUE(zaiff_test::ForceNamedReplacement(c.named));
  EXPECT_EQ(Convert(Source(), Out()), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Out()), Converted());

  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"in.wav", "out.aiff"});
  if (!c.removed) expected.insert(expected.end(), ofTheDead.begin(), ofTheDead.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(Entries(Path("sub")), std::vector<std::string>{elsewhere.substr(4)});
  for (const std::string& name : others) {
    if (name != directory && name != link && name != "sub") {
      EXPECT_EQ(ReadFileBytes(Path(name)), left) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dest, Leftovers,
                         ::testing::Values(LeftoverCase{"Named", true, false, true},
                                           LeftoverCase{"NamedReplacing", true, true, true},
                                           LeftoverCase{"AnonReplacing", false, true, true},
                                           LeftoverCase{"AnonFreeName", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Files being recorded ---------------------------------------------------

struct LockCase {
  const char* name;
  short type;              // the lock held
  off_t start, length;     // its range; 0, 0 is the whole file
  bool classic;            // a process's record lock (F_SETLK, as lockf and databases take)
  bool otherProcess;       // held by a child rather than this process
  bool throughDescriptor;  // the destination is /dev/fd/N of the file
  bool duringConversion;   // taken once the output is being written
  int32_t want;
  int error;  // errno after a refusal
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

// A database's lock bytes sit at 1 GiB, beyond the data.
constexpr off_t kDatabaseLockByte = 0x40000000;

const LockCase kLockCases[] = {
    {"ThisPid", F_WRLCK, 0, 0, false, false, false, false, AIFF_ERR_BUSY, EBUSY},
    {"OtherPid", F_WRLCK, 0, 0, false, true, false, false, AIFF_ERR_BUSY, EBUSY},
    {"ViaFd", F_WRLCK, 0, 0, false, false, true, false, AIFF_ERR_BUSY, EBUSY},
    {"StartsDuring", F_WRLCK, 0, 0, false, false, false, true, AIFF_ERR_BUSY, EBUSY},
    {"Reader", F_RDLCK, 0, 0, false, false, false, false, AIFF_OK, 0},
    {"PartLock", F_WRLCK, 4, 10, false, false, false, false, AIFF_OK, 0},
    {"TailLock", F_WRLCK, 1, 0, false, false, false, false, AIFF_OK, 0},
    {"DbLock", F_WRLCK, kDatabaseLockByte, 512, true, true, false, false, AIFF_OK, 0},
};

bool Lock(int fd, short type, off_t start = 0, off_t length = 0, bool classic = false) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, classic ? F_SETLK : F_OFD_SETLK, &lock) == 0;
}

bool LockWhole(int fd, short type) {
  return Lock(fd, type);
}

// Takes the lock from inside the first write of the output.
std::string lateLockPath;
int lateLock = -1;

size_t LockOnFirstWrite(size_t bytes, int*) {
  if (lateLock < 0) {
    lateLock = open(lateLockPath.c_str(), O_RDWR);
    if (lateLock >= 0 && !LockWhole(lateLock, F_WRLCK)) {
      close(lateLock);
      lateLock = -1;
    }
  }
  return bytes;
}

class Recorded : public Destination, public ::testing::WithParamInterface<LockCase> {};

TEST_P(Recorded, Locked) {
  const LockCase& c = GetParam();
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  const std::vector<std::string> entries = Entries();

  int holder = -1;  // this process's locked descriptor
  int release[2] = {-1, -1};
  pid_t child = -1;
  if (c.otherProcess) {
    int locked[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    std::fflush(nullptr);
    child = fork();
    if (child == 0) {
      close(locked[0]);
      close(release[1]);
      const int fd = open(Out().c_str(), O_RDWR);
      const char ok = fd >= 0 && Lock(fd, c.type, c.start, c.length, c.classic) ? 'y' : 'n';
      if (write(locked[1], &ok, 1) != 1) _exit(1);
      char ignored;
      while (read(release[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char ok = 'n';
    EXPECT_EQ(read(locked[0], &ok, 1), 1);
    close(locked[0]);
    ASSERT_EQ(ok, 'y');
  } else if (c.duringConversion) {
    lateLockPath = Out();
    lateLock = -1;
    zaiff::StreamSetFaultHooks(nullptr, LockOnFirstWrite);
  } else {
    holder = open(Out().c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(Lock(holder, c.type, c.start, c.length, c.classic));
  }
  int named = -1;
  std::string destination = Out();
  if (c.throughDescriptor) {
    named = open(Out().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(named, 0);
    destination = "/dev/fd/" + std::to_string(named);
  }

  errno = 0;
  const int32_t result = Convert(Source(), destination);
  const int error = errno;
  if (named >= 0) close(named);
  if (c.duringConversion) {
    zaiff::StreamSetFaultHooks(nullptr, nullptr);
    holder = lateLock;
    ASSERT_GE(holder, 0) << "the lock was never taken";
  }

  EXPECT_EQ(result, c.want);
  if (c.want == AIFF_OK) {
    EXPECT_EQ(ReadFileBytes(Out()), Converted());
  } else {
    EXPECT_EQ(error, c.error) << std::strerror(error);
    EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
  }
  EXPECT_EQ(Entries(), entries);

  // Once the recording lets go, the same conversion goes through.
  if (holder >= 0) close(holder);
  if (child > 0) {
    close(release[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
  }
  EXPECT_EQ(Convert(Source(), Out()), AIFF_OK);
  EXPECT_EQ(ReadFileBytes(Out()), Converted());
}

INSTANTIATE_TEST_SUITE_P(Dest, Recorded, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording starts only where it can take the whole file for itself; a
// file someone holds otherwise is locked, not being recorded, and says so
// with the system's own cause.
TEST_F(Destination, BusyOnlyForRecordLock) {
  struct {
    const char* name;
    short type;
    off_t start, length;
    int32_t want;
    int error;
  } const cases[] = {
      {"another recording", F_WRLCK, 0, 0, AIFF_ERR_BUSY, EBUSY},
      {"part locked for writing", F_WRLCK, 4, 10, AIFF_ERR_DEST, EAGAIN},
      {"a reader over the whole file", F_RDLCK, 0, 0, AIFF_ERR_DEST, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
    const int holder = open(Out().c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(Lock(holder, c.type, c.start, c.length));
    errno = 0;
    EXPECT_EQ(AIFFRecorderStart(U16(Out()).c_str()), c.want);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    close(holder);
    EXPECT_EQ(AIFFRecorderStop(), 0u);
    EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
  }
}

// A destination another file is mounted over cannot be renamed onto: the
// system's EBUSY is a plain failure to write it, not a recording.
TEST_F(Destination, MountedOverIsNoRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_TRUE(WriteFileBytes(Out(), kOldContent));
  const std::string cover = Path("cover.aiff");
  ASSERT_TRUE(WriteFileBytes(cover, Text("cover")));
  const std::string out = Out(), source = Source();
  const ChildOutcome outcome = InChild([&]() -> int32_t {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return -1;
    if (mount(cover.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) return -2;
    return Convert(source, out);
  });
  if (outcome.result == -1 || outcome.result == -2) GTEST_SKIP() << "mounts are not allowed here";
  EXPECT_EQ(outcome, (ChildOutcome{true, AIFF_ERR_DEST, EBUSY}));
  EXPECT_EQ(ReadFileBytes(Out()), kOldContent);
  EXPECT_EQ(ReadFileBytes(cover), Text("cover"));
}

}  // namespace
}  // namespace zaiff_test
