// SPDX-License-Identifier: MIT
#include "conversion_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "filefacts/temp_name.h"

namespace zaiff {
namespace {

// Every signal sent from outside whose default action ends the process.
// The faults a program raises in itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) are left to kill it at once: after one, memory
// is not to be trusted. SIGXFSZ is ignored instead, so that a write past the
// file size limit fails with EFBIG and the batch goes on.
constexpr int kSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                            SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGSTKFLT, SIGPOLL, SIGPWR};

// The directories conversions write into: a batch has one (its -o
// directory) or a few (links pointing elsewhere). Descriptors stay open
// until the process ends, so the handler never meets one being closed; a
// directory past the last slot is not watched.
constexpr int kMaxDirectories = 64;
int directories[kMaxDirectories];
struct stat directoryIds[kMaxDirectories];
std::atomic<int> watchedCount{0};
std::mutex adding;

char pidText[24];
size_t pidTextLength = 0;

// The threads that convert (each registers before its first conversion).
// Before the handler looks for temporary files it stops every one of them
// but its own with parkSignal, whose handler never returns: a thread left
// running could make a new temporary file right after the look, or rename
// one under the handler's eyes, and the directory read would miss it.
constexpr int kMaxThreads = 512;
std::atomic<pid_t> threads[kMaxThreads];
std::atomic<int> threadCount{0};
std::atomic<int> parkedCount{0};
std::atomic<bool> cleaning{false};
int parkSignal = 0;
// However long a thread takes to stop (one in a system call that cannot be
// interrupted), the handler goes on after this.
constexpr long kMostParkingMs = 2000;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// ".NAME.PID-N.tmp" for this process's PID, any NAME and N.
bool IsOurTemporary(const char* name) {
  return IsTempNameOf(name, pidText, pidTextLength);
}

// Async-signal-safe: raw directory reads into a static buffer, and unlinkat.
void RemoveOurTemporaries(int directory) {
  alignas(8) static char buffer[8192];
  if (lseek(directory, 0, SEEK_SET) != 0) return;
  for (;;) {
    const long n = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      if (IsOurTemporary(entry->d_name)) unlinkat(directory, entry->d_name, 0);
      at += entry->d_reclen;
    }
  }
}

pid_t ThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

extern "C" void OnParkSignal(int) {
  parkedCount.fetch_add(1, std::memory_order_acq_rel);
  for (;;) pause();
}

// Async-signal-safe: tgkill, nanosleep and lock-free atomics.
void ParkOtherThreads() {
  const pid_t self = ThreadId();
  const pid_t process = getpid();
  int sent = 0;
  const int count = threadCount.load();
  for (int i = 0; i < count && i < kMaxThreads; ++i) {
    const pid_t tid = threads[i].load();
    if (tid <= 0 || tid == self) continue;
    // A thread that has ended is gone (ESRCH), and nothing to wait for.
    if (syscall(SYS_tgkill, process, tid, parkSignal) == 0) ++sent;
  }
  const struct timespec millisecond = {0, 1000000};
  for (long waited = 0;
       parkedCount.load(std::memory_order_acquire) < sent && waited < kMostParkingMs; ++waited) {
    nanosleep(&millisecond, nullptr);
  }
}

extern "C" void OnFatalSignal(int signal) {
  const int saved = errno;
  // Two fatal signals on two threads at once: the second waits to be parked.
  if (cleaning.exchange(true)) {
    for (;;) pause();
  }
  ParkOtherThreads();
  const int count = watchedCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) RemoveOurTemporaries(directories[i]);
  errno = saved;
  // SA_RESETHAND has put the default action back, and the signal stays
  // blocked until this handler returns; then it ends the process.
  raise(signal);
}

// The handlers; once, by whichever thread first meets a temporary name.
void InstallHandlers() {
  const std::string pid = std::to_string(getpid());
  pidTextLength = pid.size();
  std::memcpy(pidText, pid.c_str(), pid.size() + 1);
  parkSignal = SIGRTMIN;
  struct sigaction park {};
  park.sa_handler = OnParkSignal;
  sigemptyset(&park.sa_mask);
  for (const int s : kSignals) sigaddset(&park.sa_mask, s);
  sigaction(parkSignal, &park, nullptr);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  // One call a signal takes it over and tells what it was; one the tool
  // started with ignored is given back. They are blocked meanwhile, so
  // that none comes between the two calls: a pending signal given back to
  // SIG_IGN is dropped.
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &action.sa_mask, &before);
  for (const int s : kSignals) {
    struct sigaction old {};
    if (sigaction(s, &action, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(s, &old, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void PrepareConversionSignals() {
  signal(SIGXFSZ, SIG_IGN);
}

void WatchTemporaries(const char* directory) {
  static std::once_flag installed;
  std::call_once(installed, InstallHandlers);
  thread_local bool registered = false;
  if (!registered) {
    const int slot = threadCount.fetch_add(1);
    if (slot < kMaxThreads) threads[slot].store(ThreadId());
    registered = true;
  }
  // The handler raises its flag before it reads the threads: a thread it has
  // not seen sees the flag here, before it can make a temporary file, and
  // stops of itself.
  if (cleaning.load()) {
    for (;;) pause();
  }
  // A batch writes into one directory, or a few: each thread opens one
  // only when it meets a name it has not watched yet.
  thread_local std::string lastWatched;
  if (directory == lastWatched) return;
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat id;
  const std::lock_guard<std::mutex> lock(adding);
  const int count = watchedCount.load(std::memory_order_relaxed);
  bool known = fstat(fd, &id) != 0 || count == kMaxDirectories;
  for (int i = 0; i < count && !known; ++i) {
    known = directoryIds[i].st_dev == id.st_dev && directoryIds[i].st_ino == id.st_ino;
  }
  lastWatched = directory;
  if (known) {
    close(fd);
    return;
  }
  directories[count] = fd;
  directoryIds[count] = id;
  watchedCount.store(count + 1, std::memory_order_release);
}

}  // namespace zaiff
