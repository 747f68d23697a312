// zorvane-aiff record: a recording through the library's AIFFRecorderStart
// and AIFFRecorderStop, ended by Ctrl-C, SIGTERM or a number of seconds.
//
// The signal handlers only set a flag; the main thread watches it, and the
// file's growth, and is the only one that calls into the library. It sleeps
// until the file changes (inotify) or a stop signal comes, so a recording
// costs one wake-up a second here, and stops right as the last second asked
// for lands.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "commands.h"
#include "header_reader.h"

namespace zaiff {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int) {
  stopRequested = 1;
}

// Without inotify the file is looked at every quarter second, which still
// stops right after the last second asked for. With it, the timeout is only a
// safety net.
constexpr long kPollNanoseconds = 250 * 1000 * 1000;
constexpr time_t kWatchTimeoutSeconds = 2;

struct RecordOptions {
  std::string path;
  uint64_t seconds = 0;  // 0: until a signal
  std::string device;    // empty: AUDIODEV, then "default"
};

bool ParseSeconds(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 9) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return v > 0;
}

// Returns 0, or the exit status of a usage error already reported.
int ParseOptions(const Args& args, RecordOptions* options) {
  bool haveSeconds = false, haveDevice = false, optionsEnd = false;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool isSeconds = a == "--seconds" || a == "-n";
    const bool isDevice = a == "-D" || a == "--device";
    if (!optionsEnd && a == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && (isSeconds || isDevice)) {
      if (i + 1 == args.size()) return UsageError("record: " + a + " needs a value");
      const std::string& value = args[++i];
      if (isSeconds) {
        if (haveSeconds) return UsageError("record: --seconds given twice");
        if (!ParseSeconds(value, &options->seconds)) {
          return UsageError("record: --seconds needs a whole number of seconds from 1 on, not \"" +
                            value + "\"");
        }
        haveSeconds = true;
      } else {
        if (haveDevice) return UsageError("record: -D given twice");
        if (value.empty()) return UsageError("record: -D needs a device name");
        options->device = value;
        haveDevice = true;
      }
    } else if (!optionsEnd && a.size() > 1 && a[0] == '-') {
      return UsageError("record: unknown option " + a);
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 1) return UsageError("record: give one OUT.aiff");
  options->path = paths[0];
  return 0;
}

// Installs the handlers and blocks the stop signals; they are let in only
// while the main thread waits (see FileWatch::Wait), so one that arrives
// between the flag test and the wait still ends the wait, and the library's
// capture threads, which inherit the mask, never run a handler. Returns the
// mask to wait with.
sigset_t InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  // A closed terminal ends the recording as Ctrl-C would, instead of killing
  // the process and leaving the placeholder header.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
    sigaddset(&stopSignals, signal);
  }
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, signal);
  return waitMask;
}

// Sleeps until the recording's file changes or a stop signal arrives.
class FileWatch {
 public:
  explicit FileWatch(const std::string& path) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileWatch() {
    if (fd_ >= 0) close(fd_);
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  void Wait(const sigset_t& waitMask) {
    if (fd_ < 0) {
      const struct timespec pause = {0, kPollNanoseconds};
      ppoll(nullptr, 0, &pause, &waitMask);
      return;
    }
    struct pollfd watch = {fd_, POLLIN, 0};
    const struct timespec timeout = {kWatchTimeoutSeconds, 0};
    if (ppoll(&watch, 1, &timeout, &waitMask) > 0) {
      unsigned char events[4096];
      while (read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_;
};

// Whole seconds behind the header so far, from the file's size; what the
// recorder has appended is flushed second by second, so the size shows it.
uint64_t SecondsInFile(const std::string& path, uint64_t previous) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return previous;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kPlaceholderHeaderBytes) return 0;
  return (size - kPlaceholderHeaderBytes) / kRecordedSecondBytes;
}

std::string DeviceName(const RecordOptions& options) {
  if (!options.device.empty()) return options.device;
  const char* env = std::getenv("AUDIODEV");
  return env && *env ? env : "default";
}

int StartFailure(const RecordOptions& options, int32_t result) {
  const std::string device = " (ALSA device \"" + DeviceName(options) + "\")";
  switch (result) {
    case AIFF_ERR_OPEN:
      return Fail(options.path, "no capture device" + device);
    case AIFF_ERR_ADDBUFFER:
      return Fail(options.path, "the capture device would not take a buffer" + device);
    case AIFF_ERR_START:
      return Fail(options.path, "the capture device would not start" + device);
    case AIFF_ERR_DEST:
      return Fail(options.path, "cannot create the file" + UnwritableDetail(options.path));
    case AIFF_ERR_BUSY:
      return Fail(options.path, "a recording is already running");
    default:
      return Fail(options.path, "recording failed with result " + std::to_string(result));
  }
}

void ShowProgress(const std::string& path, uint64_t seconds) {
  std::fprintf(stderr, "\rrecording %s: %llu s", path.c_str(),
               static_cast<unsigned long long>(seconds));
  std::fflush(stderr);
}

}  // namespace

int RunRecord(const Args& args) {
  RecordOptions options;
  if (const int usage = ParseOptions(args, &options)) return usage;
  std::basic_string<AIFFWChar> path;
  if (!Utf8ToUtf16(options.path, &path)) return Fail(options.path, "path is not valid UTF-8");
  if (!options.device.empty() && setenv("AUDIODEV", options.device.c_str(), 1) != 0) {
    return Fail(options.path, "cannot set AUDIODEV: " + ErrorText(errno));
  }

  struct stat st;
  const bool existed = lstat(options.path.c_str(), &st) == 0;
  const sigset_t waitMask = InstallStopHandlers();
  const int32_t started = AIFFRecorderStart(path.c_str());
  if (started != AIFF_OK) {
    // A start that reached the device leaves its file open until a stop, which
    // then writes an empty recording; a file we made for nothing goes again.
    if (started == AIFF_ERR_OPEN || started == AIFF_ERR_ADDBUFFER || started == AIFF_ERR_START) {
      AIFFRecorderStop();
      if (!existed) unlink(options.path.c_str());
    }
    return StartFailure(options, started);
  }

  const bool showProgress = isatty(STDERR_FILENO) == 1;
  uint64_t seconds = 0;
  if (showProgress) ShowProgress(options.path, seconds);
  // The watch exists before the first look at the file, so no change after
  // that look goes unseen.
  FileWatch watch(options.path);
  for (;;) {
    const uint64_t now = SecondsInFile(options.path, seconds);
    if (showProgress && now != seconds) ShowProgress(options.path, now);
    seconds = now;
    if (stopRequested || (options.seconds != 0 && seconds >= options.seconds)) break;
    watch.Wait(waitMask);
  }
  const uint32_t recorded = AIFFRecorderStop();
  if (showProgress) std::fputc('\n', stderr);
  std::printf("%s: %u whole second%s recorded\n", options.path.c_str(), recorded,
              recorded == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace zaiff
