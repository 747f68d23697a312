// SPDX-License-Identifier: MIT
// Where a write to a POSIX path goes: the process's own descriptors, as the
// caller spells them, and the symbolic links at the end of a path followed
// to the file they name.
//
// A path that names one of the process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, as the caller spells it) is written through a
// duplicate of that descriptor, at its offset and with its flags: reopening
// the file behind it would truncate or replace what a shell's redirection
// already wrote there, and would break ">>". A link that leads to such a
// name is refused: it would write into whatever some process has open under
// that number. The links are read here, by hand, and the kernel never sees
// them followed, so its rule for links planted in a shared folder is applied
// here, to every link on the way.
#include "io/descriptor_paths_posix.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "filefacts/path_parts.h"
#include "io/file_os_posix.h"
#include "io/shared_dirs_posix.h"

namespace zaiff {
namespace {

bool AllDigits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// True for the directories that list this process's descriptors:
// /proc/PID/fd, /proc/PID/task/TID/fd, and /dev/fd where it is a directory
// of its own rather than a link into /proc.
bool IsDescriptorDirectory(const std::string& dir) {
  if (dir == "/dev/fd") return true;
  std::string self = "/proc/" + std::to_string(getpid());
  char resolved[PATH_MAX];
  if (realpath("/proc/self", resolved)) self = resolved;  // another PID namespace's /proc
  if (dir.compare(0, self.size(), self) != 0) return false;
  const std::string rest = dir.substr(self.size());
  if (rest == "/fd") return true;
  const std::string task = "/task/";
  return rest.compare(0, task.size(), task) == 0 && rest.size() > task.size() + 3 &&
         rest.compare(rest.size() - 3, 3, "/fd") == 0 &&
         AllDigits(rest, task.size(), rest.size() - 3);
}

// path with "//", "." and ".." taken out as written, without looking at the
// file system; an empty string for a relative path.
std::string Spelled(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    const size_t next = std::min(path.find('/', at + 1), path.size());
    const std::string part = path.substr(at + 1, next - at - 1);
    if (part == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
    } else if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    at = next;
  }
  return out.empty() ? "/" : out;
}

// The number ending a path "DIR/N", or -1.
int TrailingDescriptor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (!AllDigits(path, start, path.size()) || path.size() - start > 9) return -1;
  return std::atoi(path.c_str() + start);
}

// True for "/proc/X/fd" and "/proc/X/task/Y/fd", X and Y numbers or self,
// and "/proc/thread-self/fd": how a caller spells a directory of descriptors.
bool SpellsDescriptorDirectory(const std::string& dir) {
  if (dir == "/dev/fd" || dir == "/proc/self/fd" || dir == "/proc/thread-self/fd") return true;
  const std::string proc = "/proc/";
  if (dir.compare(0, proc.size(), proc) != 0 || dir.size() < proc.size() + 4 ||
      dir.compare(dir.size() - 3, 3, "/fd") != 0)
    return false;
  const std::string middle = dir.substr(proc.size(), dir.size() - 3 - proc.size());
  const size_t task = middle.find("/task/");
  const std::string process = middle.substr(0, task);
  const bool processOk = process == "self" || AllDigits(process, 0, process.size());
  if (task == std::string::npos) return processOk;
  return processOk && AllDigits(middle, task + 6, middle.size());
}

// Forks so far in this process's line: a child is another process, whose
// /proc/self is not its parent's.
std::atomic<unsigned> forks{0};

void CountFork() {
  forks.fetch_add(1, std::memory_order_relaxed);
}

// True when dir, spelled as a directory of descriptors, is this process's
// own. Finding out walks /proc twice, so the answers for the spellings
// callers use most (/proc/self/fd, /dev/fd, /proc/thread-self/fd, the same
// for every thread) are kept until the next fork.
bool IsOwnDescriptorDirectory(const std::string& dir) {
  static const char* const kCommon[] = {"/proc/self/fd", "/dev/fd", "/proc/thread-self/fd"};
  // Per spelling: 0 while not known, else the forks when it was found,
  // shifted, and the answer.
  static std::atomic<uint64_t> known[3];
  static const int counting = pthread_atfork(nullptr, nullptr, CountFork);
  const uint64_t now = (static_cast<uint64_t>(forks.load(std::memory_order_relaxed)) << 2) | 2;
  const auto common = std::find(std::begin(kCommon), std::end(kCommon), dir);
  std::atomic<uint64_t>* slot =
      counting == 0 && common != std::end(kCommon) ? &known[common - std::begin(kCommon)] : nullptr;
  if (slot) {
    const uint64_t answer = slot->load(std::memory_order_relaxed);
    if ((answer & ~uint64_t{1}) == now) return (answer & 1) != 0;
  }
  char resolved[PATH_MAX];
  const bool own = realpath(dir.c_str(), resolved) && IsDescriptorDirectory(resolved);
  if (slot) slot->store(now | (own ? 1 : 0), std::memory_order_relaxed);
  return own;
}

// True when path itself is an entry that stands for a descriptor, of this
// process or another: a number in a directory of descriptors, or /dev/stdin,
// /dev/stdout, /dev/stderr. Reached through a link, it would write into
// whatever some process has open under that number.
bool IsDescriptorEntry(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const bool standard = name == "stdin" || name == "stdout" || name == "stderr";
  // The name first: most never need their directory looked up.
  char dir[PATH_MAX];
  if ((!standard && TrailingDescriptor(name) < 0) || !realpath(DirectoryOf(path).c_str(), dir))
    return false;
  const std::string real(dir);
  if (standard) return real == "/dev";
  if (real == "/dev/fd") return true;
  return real.compare(0, 6, "/proc/") == 0 && real.size() > 9 &&
         real.compare(real.size() - 3, 3, "/fd") == 0;
}

// How many links a path may pass through, as the kernel allows.
constexpr int kLinkHops = 40;

// Where the link at path (whose lstat is st) leads, as it is written; a
// link another user may have planted in a shared folder is not read
// (EACCES).
int ReadLink(const std::string& path, const struct stat& st, std::string* target) {
  if (const int refused = RefusePlanted(path, st)) return refused;
  char text[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
  if (n <= 0) return n < 0 ? Failure() : EIO;
  *target = std::string(text, static_cast<size_t>(n));
  return 0;
}

// dir as an absolute path with no link in it, each link on the way read
// by ReadLink: where a destination link leads is walked by hand, so that no
// link in it is followed unchecked. Every name after a link is a real
// directory, so ".." takes the last one off.
int RealDirectory(const std::string& dir, std::string* real) {
  std::string at;  // the directories walked so far; "" is the root
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return Failure();
    at = std::strcmp(cwd, "/") == 0 ? "" : cwd;
  }
  std::string rest = dir;
  int links = 0;
  for (size_t from = 0;;) {
    while (from < rest.size() && rest[from] == '/') ++from;
    if (from == rest.size()) break;
    const size_t to = std::min(rest.find('/', from), rest.size());
    const std::string part = rest.substr(from, to - from);
    from = to;
    if (part == ".") continue;
    if (part == "..") {
      at.resize(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return Failure();
    if (S_ISDIR(st.st_mode)) {
      at = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return ENOTDIR;
    if (++links > kLinkHops) return ELOOP;
    std::string target;
    if (const int cause = ReadLink(next, st, &target)) return cause;
    if (target[0] == '/') at.clear();
    rest = target + rest.substr(from);
    from = 0;
  }
  *real = at.empty() ? "/" : at;
  return 0;
}

}  // namespace

int SpelledDescriptor(const std::string& path) {
  // Most paths end in a name that is no descriptor's, which no "." or ".."
  // before it can change: they need not be spelled out.
  const size_t slash = path.rfind('/');
  const std::string_view last =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const bool mayBeOne = last.empty() || last == "." || last == ".." || last == "stdin" ||
                        last == "stdout" || last == "stderr" ||
                        last.find_first_not_of("0123456789") == std::string_view::npos;
  if (!mayBeOne) return -1;
  const std::string spelled = Spelled(path);
  if (spelled == "/dev/stdin") return 0;
  if (spelled == "/dev/stdout") return 1;
  if (spelled == "/dev/stderr") return 2;
  const int fd = TrailingDescriptor(spelled);
  const std::string dir = DirectoryOf(spelled);
  if (fd < 0 || !SpellsDescriptorDirectory(dir) || !IsOwnDescriptorDirectory(dir)) return -1;
  return fd;
}

int OsResolveDestination(const std::string& path, std::string* resolved, int* own) {
  *own = SpelledDescriptor(path);
  *resolved = path;
  if (*own >= 0) return 0;
  std::string current = path;
  for (int hop = 0; hop <= kLinkHops; ++hop) {
    if (IsDescriptorEntry(current)) break;
    struct stat st;
    if (lstat(current.c_str(), &st) != 0)
      return errno == ENOENT ? 0 : Failure();  // a link to nothing
    if (!S_ISLNK(st.st_mode)) {
      if (hop > 0) *resolved = current;
      return 0;
    }
    std::string target;
    if (const int cause = ReadLink(current, st, &target)) return cause;
    if (target[0] != '/') target = DirectoryOf(current) + "/" + target;
    std::string dir;
    if (const int cause = RealDirectory(DirectoryOf(target), &dir))
      return cause == ENOENT ? 0 : cause;  // a link into nowhere
    current = (dir == "/" ? "" : dir) + target.substr(target.rfind('/'));
  }
  return ELOOP;
}

}  // namespace zaiff
