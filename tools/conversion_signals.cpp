#include "conversion_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zaiff {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// What the handler reads; written only with the signals blocked.
int watchedDirectory = -1;
char watchedName[NAME_MAX + 1];
size_t watchedNameLength = 0;
char pidText[24];
size_t pidTextLength = 0;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// ".NAME.PID-N.tmp", with NAME the destination's name; a name cut short to
// fit NAME_MAX keeps only a prefix of it.
bool IsOurTemporary(const char* name) {
  const size_t length = std::strlen(name);
  constexpr char kSuffix[] = ".tmp";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  if (length < 1 + kSuffixLength || name[0] != '.') return false;
  if (std::memcmp(name + length - kSuffixLength, kSuffix, kSuffixLength) != 0) return false;
  size_t at = length - kSuffixLength;
  const size_t digitsEnd = at;
  while (at > 0 && IsDigit(name[at - 1])) --at;
  if (at == digitsEnd || at == 0 || name[at - 1] != '-') return false;
  --at;
  if (at < pidTextLength + 1 || std::memcmp(name + at - pidTextLength, pidText, pidTextLength) != 0)
    return false;
  at -= pidTextLength;
  if (at < 2 || name[at - 1] != '.') return false;
  const size_t nameLength = at - 2;  // between the leading dot and the one before the PID
  if (nameLength == 0 || nameLength > watchedNameLength) return false;
  if (nameLength < watchedNameLength && length < NAME_MAX - 3) return false;
  return std::memcmp(name + 1, watchedName, nameLength) == 0;
}

// Async-signal-safe: raw directory reads into a static buffer, and unlinkat.
void RemoveOurTemporaries() {
  alignas(8) static char buffer[8192];
  if (lseek(watchedDirectory, 0, SEEK_SET) != 0) return;
  for (;;) {
    const long n = syscall(SYS_getdents64, watchedDirectory, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      if (IsOurTemporary(entry->d_name)) unlinkat(watchedDirectory, entry->d_name, 0);
      at += entry->d_reclen;
    }
  }
}

extern "C" void OnFatalSignal(int signal) {
  const int saved = errno;
  if (watchedDirectory >= 0) RemoveOurTemporaries();
  errno = saved;
  // SA_RESETHAND has put the default action back, and the signal stays
  // blocked until this handler returns; then it ends the process.
  raise(signal);
}

sigset_t Blocked() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kSignals) sigaddset(&set, s);
  return set;
}

void SetWatch(int directory, const std::string& name) {
  const sigset_t signals = Blocked();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &signals, &previous);
  const int old = watchedDirectory;
  watchedDirectory = directory;
  watchedNameLength = name.size() < sizeof watchedName ? name.size() : sizeof watchedName - 1;
  std::memcpy(watchedName, name.data(), watchedNameLength);
  watchedName[watchedNameLength] = '\0';
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (old >= 0) close(old);
}

}  // namespace

void InstallConversionSignals() {
  const std::string pid = std::to_string(getpid());
  pidTextLength = pid.size();
  std::memcpy(pidText, pid.c_str(), pid.size() + 1);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND;
  action.sa_mask = Blocked();
  for (const int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

void WatchDestination(const std::string& destination) {
  // The library writes a device or a FIFO in place, and replaces the target
  // of a symbolic link, so its temporary file lies beside the target.
  std::string target = destination;
  struct stat st;
  if (stat(destination.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return EndWatch();
    if (char* resolved = realpath(destination.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return EndWatch();
  SetWatch(fd, name);
}

void EndWatch() {
  SetWatch(-1, "");
}

}  // namespace zaiff
