// SPDX-License-Identifier: MIT
// zorvane-aiff record: a recording through the library's recorder (its
// internal start, which takes the device and a cancel flag, then
// AIFFRecorderStop), ended by Ctrl-C, SIGTERM, SIGHUP or a number of
// seconds, or by the file no longer growing.
//
// The signal handlers only set a flag; the main thread watches it, and the
// file's growth, and is the only one that calls into the library. It sleeps
// until the file changes (inotify), a stop signal comes, or the status line
// or the growth check is due, so it stops right as the last second asked
// for lands.
//
// The recorder appends each second as it completes and reports nothing
// while it runs: a full disk, a failed write or a capture device that has
// gone away all show only as a file that stops growing. So the file's size
// is the measure of the recording, and a file that stops growing ends it,
// as a failure, with the whole seconds kept.
//
// A stop asked for while the start is still under way (a device or a sound
// server that is slow to open) must leave the destination as it was. The
// stop signal's flag is the start's cancel flag: the library looks at it
// before it opens the file and around its one write over the file, and a
// start called off undoes itself as a failed one does.
//
// The summary and every message go to standard error: standard output may
// be the very file being recorded (record /dev/stdout > take.aiff).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aiff/aiff_format.h"
#include "capture/capture_alsa.h"
#include "common/commands.h"
#include "common/options.h"
#include "common/quoted_name.h"
#include "common/recording_lock.h"
#include "record_meter.h"
#include "recorder/recorder.h"

namespace zaiff {
namespace {

constexpr char kHelp[] =
    "\n"
    "Records 8-bit mono sound at 11025 Hz from an ALSA capture device into\n"
    "OUT.aiff, one whole second at a time, until Ctrl-C, SIGTERM or SIGHUP, or\n"
    "until SECONDS whole seconds are in the file. On a terminal a status line\n"
    "shows the seconds recorded and the level of the sound as it comes in,\n"
    "several times a second. A recording that stops growing (a full disk, a\n"
    "capture device that went away) ends by itself, keeping its whole seconds.\n"
    "OUT.aiff must be a regular file: its header is written again when the\n"
    "recording stops.\n"
    "\n"
    "Options:\n"
    "  -D, --device=NAME     the ALSA PCM to record from (default: $AUDIODEV,\n"
    "                        then \"default\")\n"
    "  -d, --seconds=N       stop after N whole seconds\n"
    "  -l, --list-devices    list the capture devices and the PCM names for -D\n"
    "  -n, --no-clobber      refuse an OUT.aiff that exists\n"
    "  -f, --force           replace an OUT.aiff that exists (the default; undoes\n"
    "                        an earlier -n)\n"
    "  -q, --quiet           no status line, no summary and no warnings; errors\n"
    "                        are still printed\n"
    "  -h, --help            show this help\n"
    "\n"
    "Examples:\n"
    "  zorvane-aiff record take.aiff             # until Ctrl-C\n"
    "  zorvane-aiff record -d 10 take.aiff       # ten whole seconds\n"
    "  zorvane-aiff record -D plughw:1,0 -n take.aiff\n"
    "  zorvane-aiff record -l\n"
    "\n"
    "Exit status: 0 when the recording ended as asked (Ctrl-C or a signal,\n"
    "before SECONDS too, or SECONDS reached); 1 when it could not start, or\n"
    "ended early because the file stopped growing or is full; 2 on a usage\n"
    "error; 130 for a Ctrl-C before recording began (OUT.aiff is then left as\n"
    "it was).\n";

const struct option kLongOptions[] = {
    {"device", required_argument, nullptr, 'D'},
    {"seconds", required_argument, nullptr, 'd'},
    {"list-devices", no_argument, nullptr, 'l'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const CommandSpec kSpec = {"record", kRecordUsage, kHelp, "D:d:lnfq", kLongOptions};

// The stop signal, 0 for none; also the start's cancel flag.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void RequestStop(int signal) {
  stopRequested = signal;
}

std::string StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "Ctrl-C (SIGINT)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

// A second normally lands every second; this long without any growth (two
// seconds past the one due) means none is coming. The first one may take
// longer while the device and a sound server start the stream.
constexpr double kStallSeconds = 3.0;
constexpr double kFirstSecondStallSeconds = 10.0;
// Without inotify the file is looked at this often.
constexpr double kPollSeconds = 0.25;
// The meter follows the sound as the device reads it, a few times a second,
// not only when a whole second has reached the file.
constexpr double kStatusSeconds = 0.25;
// A stop asked for this long after the file last grew, with the file
// showing a failed write, lost sound.
constexpr double kLossSeconds = 1.0;

struct Options {
  std::string path;
  uint64_t seconds = 0;  // 0: until a signal
  std::string device;    // empty: AUDIODEV, then "default"
  bool list = false;
  bool noClobber = false;
  bool haveSeconds = false;
  bool haveDevice = false;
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

int HandleOption(Options* options, int option, const char* argument) {
  switch (option) {
    case 'D':
      if (options->haveDevice) return CommandUsageError(kSpec, "-D given twice");
      if (*argument == '\0') return CommandUsageError(kSpec, "-D needs a device name");
      options->device = argument;
      options->haveDevice = true;
      return 0;
    case 'd':
      if (options->haveSeconds) return CommandUsageError(kSpec, "--seconds given twice");
      if (!ParseSeconds(argument, &options->seconds)) {
        return CommandUsageError(
            kSpec, std::string("--seconds needs a whole number of seconds from 1 on, not \"") +
                       argument + "\"");
      }
      options->haveSeconds = true;
      return 0;
    case 'l':
      options->list = true;
      return 0;
    case 'n':
      options->noClobber = true;
      return 0;
    case 'f':
      options->noClobber = false;
      return 0;
    case 'q':
      SetQuiet(true);
      return 0;
    default:
      return CommandUsageError(kSpec, "unknown option");
  }
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct timespec Duration(double seconds) {
  if (seconds < 0) seconds = 0;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  return t;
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
  // A write past the file size limit then fails instead of killing the
  // process, and the recording ends as on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  sigset_t waitMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &waitMask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, signal);
  return waitMask;
}

// Where the name of the device to record from came from.
enum class DeviceSource { kOption, kEnvironment, kDefault };

struct Device {
  std::string name;
  DeviceSource source;
};

// -D, else $AUDIODEV, else ALSA's "default": what the library's capture
// device would take by itself, decided here so that messages can say which.
Device DeviceToRecord(const std::string& option) {
  if (!option.empty()) return {option, DeviceSource::kOption};
  const char* env = std::getenv("AUDIODEV");
  if (env && *env) return {env, DeviceSource::kEnvironment};
  return {"default", DeviceSource::kDefault};
}

// The library's start with the stop signals let in (the library's own
// threads block every signal), so that a stop during it calls it off (see
// the top of this file).
AIFFRecorderStarted StartUnlessStopped(const AIFFWChar* path, const Device& device,
                                       const sigset_t& waitMask) {
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, &waitMask, &blocked);
  const AIFFRecorderStarted started =
      AIFFRecorderStartWith(path, AIFFRecorderRequest{device.name.c_str(), &stopRequested});
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
  return started;
}

// record -l: two sections. First the sound cards' capture devices, one
// indented line each. Then the PCM names that -D takes: each name alone on a
// line from column 0, its description on the lines below, indented. Scripts
// (shell completion) read the names from that second section.
struct Listing {
  std::FILE* out;
  int hardware = 0;
};

void PrintHardware(void* context, const CaptureAlsaHardware& h) {
  auto* listing = static_cast<Listing*>(context);
  std::fprintf(listing->out, "  card %d: %s [%s], device %d: %s [%s] (-D plughw:%d,%d)\n", h.card,
               h.cardId, h.cardName, h.device, h.deviceId, h.deviceName, h.card, h.device);
  ++listing->hardware;
}

void PrintPcmName(void* context, const CaptureAlsaPcmName& pcm) {
  std::FILE* out = static_cast<Listing*>(context)->out;
  std::fprintf(out, "%s\n", pcm.name);
  for (const char* line = pcm.description; line && *line;) {
    const char* end = std::strchr(line, '\n');
    if (!end) end = line + std::strlen(line);
    std::fprintf(out, "    %.*s\n", static_cast<int>(end - line), line);
    line = *end ? end + 1 : end;
  }
}

void ListDevices(std::FILE* out) {
  Listing listing{out};
  std::fprintf(out, "Capture hardware:\n");
  if (const int cause = CaptureAlsaListHardware(PrintHardware, &listing)) {
    std::fprintf(out, "  (none: %s cannot be loaded: %s)\n\nPCM names for -D:\n",
                 kAsoundLibraryName, ErrorText(cause).c_str());
    return;
  }
  if (listing.hardware == 0) std::fprintf(out, "  (none found)\n");
  std::fprintf(out, "\nPCM names for -D:\n");
  CaptureAlsaListPcmNames(PrintPcmName, &listing);
}

// Cuts a finished recording to its first seconds: the header for them, then
// the rest dropped. A failed cut leaves a header that counts the seconds
// kept, so the file still reads as that recording.
bool CutRecording(int fd, uint32_t seconds) {
  unsigned char header[kAIFFHeaderBytes];
  AIFFWriteRecordingHeader(header, seconds);
  return WriteAllAt(fd, header, sizeof header, 0) &&
         ftruncate(fd, static_cast<off_t>(AIFFRecordedSecondOffset(seconds))) == 0;
}

// Sleeps until the recording's file changes, a stop signal arrives, or the
// time given has passed.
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

  void Wait(const sigset_t& waitMask, double seconds) {
    if (fd_ < 0) {
      const struct timespec pause = Duration(seconds < kPollSeconds ? seconds : kPollSeconds);
      ppoll(nullptr, 0, &pause, &waitMask);
      return;
    }
    struct pollfd watch = {fd_, POLLIN, 0};
    const struct timespec timeout = Duration(seconds);
    if (ppoll(&watch, 1, &timeout, &waitMask) > 0) {
      unsigned char events[4096];
      while (read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_;
};

// The device's name in a message: in double quotes, or in the $'...' form
// where it holds bytes a terminal would act on.
std::string ShownDevice(const std::string& name) {
  const std::string quoted = QuotedName(name);
  return quoted == name ? "\"" + name + "\"" : quoted;
}

// Why the device would not serve, where its name came from, and what to
// try, for a device that would not open or start.
std::string DeviceFailure(const Device& device, int cause) {
  if (cause == ELIBACC) {
    return std::string(kAsoundLibraryName) + " cannot be loaded (" + ErrorText(cause) + ")";
  }
  const std::string why = cause != 0 ? ErrorText(cause) : "no reason given";
  const std::string list = "; \"zorvane-aiff record -l\" lists the devices there are";
  switch (device.source) {
    case DeviceSource::kOption:
      return why + " (named by -D)" + list;
    case DeviceSource::kEnvironment:
      return why + " (named by $AUDIODEV)" + list + ", and -D NAME picks one";
    case DeviceSource::kDefault:
      break;
  }
  return why + " (ALSA's default, as neither -D nor $AUDIODEV names one)" + list +
         ", and -D NAME picks one";
}

int StartFailure(const Options& options, const Device& device, const AIFFRecorderStarted& started) {
  const std::string shown = "ALSA capture device " + ShownDevice(device.name);
  switch (started.result) {
    case AIFF_ERR_OPEN:
      return Fail(options.path,
                  "cannot open " + shown + ": " + DeviceFailure(device, started.cause));
    case AIFF_ERR_ADDBUFFER:
      return Fail(options.path, shown + " opened but would not take a buffer: " +
                                    DeviceFailure(device, started.cause));
    case AIFF_ERR_START:
      return Fail(options.path,
                  shown + " opened but would not start: " + DeviceFailure(device, started.cause));
    case AIFF_ERR_DEST: {
      const std::string planted = started.cause == EACCES ? PlantedRefusal(options.path) : "";
      return Fail(options.path, planted.empty() ? "cannot create the file: " +
                                                      LibraryError(started.cause, "unknown error")
                                                : planted);
    }
    case AIFF_ERR_BUSY: {
      const LockHolder holder = RecordingLockOn(options.path);
      return Fail(options.path, holder.locked ? "is " + BeingRecorded(holder) + "; not replaced"
                                              : "a recording is already running");
    }
    default:
      return Fail(options.path, "recording failed with result " + std::to_string(started.result));
  }
}

// Why the destination cannot take a recording, or "" when it can.
std::string DestinationRefusal(const Options& options) {
  if (IsStdio(options.path)) {
    return "a recording's header is written again when it stops, which needs a regular file; "
           "give a file name";
  }
  struct stat st;
  if (lstat(options.path.c_str(), &st) != 0) return "";
  if (options.noClobber) return "exists; not overwritten (--no-clobber)";
  // Before the name is followed: the system may refuse to, and the library would.
  if (const std::string planted = PlantedRefusal(options.path); !planted.empty()) return planted;
  if (stat(options.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "not a regular file: the header is written again when the recording stops, which "
           "needs a regular file";
  }
  const LockHolder holder = RecordingLockOn(options.path);
  if (holder.locked) return "is " + BeingRecorded(holder) + "; not replaced";
  return "";
}

// What the main loop sees of the recording, from the file the recorder writes.
struct Progress {
  uint64_t size = 0;
  uint64_t seconds = 0;  // whole seconds behind the header
  double lastGrowth = 0;
  Level level;
};

void Observe(int fd, double now, Progress* p) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size != p->size) p->lastGrowth = now;
  p->size = size;
  p->seconds = AIFFRecordedSecondsIn(size).whole;
}

// The level of what the device read since the last look; with nothing new,
// the level shown stays.
void Listen(Progress* p) {
  const int peak = AIFFRecorderTakePeak();
  if (peak >= 0) p->level = LevelOfPeak(peak);
}

size_t TerminalColumns() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// One write per update: back to the line's start, the line, and the rest of
// the old one cleared, so the terminal never shows a half-drawn line.
void ShowStatus(const Options& options, const Progress& p) {
  const std::string line =
      "\r" +
      StatusLine(QuotedName(options.path), p.seconds, options.seconds, p.level, TerminalColumns()) +
      "\x1b[K";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Why the file stopped growing, as far as can be seen from here. shown: the
// file system or the file itself shows that writing failed, rather than the
// device having fallen silent.
struct StallCause {
  std::string text;
  bool shown = false;
};

StallCause WhyNotGrowing(const std::string& path, uint64_t size, double stalledFor) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size + kRecordedSecondBytes > limit.rlim_cur) {
    return {"the file reached the size limit of this process (ulimit -f): " + ErrorText(EFBIG),
            true};
  }
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) == 0 &&
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kRecordedSecondBytes) {
    return {"the disk is full: " + ErrorText(ENOSPC), true};
  }
  // The recorder appends a second in one piece; a file left part-way
  // through one had a write fail.
  if (AIFFRecordedSecondsIn(size).partialBytes != 0) {
    return {"a write to the file failed part-way through a second", true};
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "no sound came from the capture device for %.0f seconds (the device or the "
                "sound server stopped)",
                stalledFor);
  return {text, false};
}

enum class Ending { kAsked, kStalled, kFull };

// How the recording ended, once it is stopped.
struct Outcome {
  uint32_t recorded = 0;  // whole seconds in the finished file
  Ending ending = Ending::kAsked;
  StallCause cause;  // why the file last stopped growing
};

// The go-on value of the steps below that otherwise give the exit status.
constexpr int kGoOn = -1;

int ParseOptions(int argc, char** argv, Options* options) {
  const ParsedCommand parsed = ParseCommand(
      kSpec, argc, argv,
      [&](int option, const char* argument) { return HandleOption(options, option, argument); });
  if (parsed.status >= 0) return parsed.status;
  if (options->list) {
    return parsed.operands.empty() ? kGoOn : CommandUsageError(kSpec, "-l takes no OUT.aiff");
  }
  if (parsed.operands.size() != 1) return CommandUsageError(kSpec, "give one OUT.aiff");
  options->path = parsed.operands[0];
  return kGoOn;
}

// Refuses what cannot take a recording, and gives the library's form of
// the path.
int PrepareDestination(const Options& options, std::basic_string<AIFFWChar>* path) {
  const std::string refusal = DestinationRefusal(options);
  if (!refusal.empty()) return Fail(ShownName(options.path, true), refusal);
  if (!Utf8ToUtf16(options.path, path)) return Fail(options.path, "path holds a NUL byte");
  if (options.seconds > kMaxRecordedSeconds) {
    Warn(options.path, "an AIFF header counts at most " + std::to_string(kMaxRecordedSeconds) +
                           " seconds; the recording will stop there");
  }
  return kGoOn;
}

// A start that failed has already put the destination back as it was (or
// removed the file it made), so only the reason is left to give.
int StartRecording(const Options& options, const AIFFWChar* path, const sigset_t& waitMask) {
  const Device device = DeviceToRecord(options.device);
  const AIFFRecorderStarted started = StartUnlessStopped(path, device, waitMask);
  if (started.result == AIFF_OK) return kGoOn;
  if (started.result == kAIFFRecorderCalledOff || stopRequested) {
    Fail(options.path, "stopped before recording began");
    return stopRequested == SIGINT ? 130 : kExitFailure;
  }
  return StartFailure(options, device, started);
}

// Looks at the file until a stop signal, the seconds asked for, a header
// that can count no more, or a file that stopped growing.
Ending WatchUntilTheEnd(const Options& options, int file, const sigset_t& waitMask,
                        FileWatch& watch, bool showStatus, Progress* progress) {
  const double startedAt = Now();
  progress->lastGrowth = startedAt;
  double nextStatus = startedAt;
  for (;;) {
    const double now = Now();
    if (file >= 0) Observe(file, now, progress);
    if (showStatus && now >= nextStatus) {
      Listen(progress);
      ShowStatus(options, *progress);
      nextStatus = now + kStatusSeconds;
    }
    if (stopRequested || (options.seconds != 0 && progress->seconds >= options.seconds)) {
      return Ending::kAsked;
    }
    if (progress->seconds >= kMaxRecordedSeconds) return Ending::kFull;
    const double allowed = progress->seconds == 0 ? kFirstSecondStallSeconds : kStallSeconds;
    const double stallAt = progress->lastGrowth + allowed;
    if (now >= stallAt) return Ending::kStalled;
    const double wakeAt = showStatus && nextStatus < stallAt ? nextStatus : stallAt;
    watch.Wait(waitMask, wakeAt - now);
  }
}

// Stops the recording. Seconds may land between the last look and the
// stop, and the stop keeps what the device held: more than asked for, which
// are cut off again.
uint32_t StopKeepingTheSecondsAsked(const Options& options, int file) {
  const uint32_t recorded = AIFFRecorderStop();
  if (options.seconds == 0 || recorded <= options.seconds) return recorded;
  const auto asked = static_cast<uint32_t>(options.seconds);
  if (file >= 0 && CutRecording(file, asked)) return asked;
  Warn(options.path, "cannot cut the recording to " + std::to_string(options.seconds) +
                         " seconds: " + ErrorText(errno));
  return recorded;
}

void ShowFinalStatus(const Options& options, int file, uint32_t recorded, Progress* progress) {
  if (file >= 0) Observe(file, Now(), progress);
  // What came since the last line, up to the stop: all there is of a
  // recording that ended before the line was first due again.
  Listen(progress);
  progress->seconds = recorded;
  ShowStatus(options, *progress);
  ssize_t ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
}

Outcome RecordUntilTheEnd(const Options& options, const sigset_t& waitMask) {
  const bool showStatus = isatty(STDERR_FILENO) == 1 && !Quiet();
  // The watch exists before the first look at the file, so no change after
  // that look goes unseen.
  FileWatch watch(options.path);
  // For writing too: a recording that went past --seconds is cut back.
  int file = open(options.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) file = open(options.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  Progress progress;
  Outcome outcome;
  outcome.ending = WatchUntilTheEnd(options, file, waitMask, watch, showStatus, &progress);
  const double stalledFor = Now() - progress.lastGrowth;
  // Before the stop, which cuts off a partial second and so frees its space.
  outcome.cause = WhyNotGrowing(options.path, progress.size, stalledFor);
  outcome.recorded = StopKeepingTheSecondsAsked(options, file);
  if (showStatus) ShowFinalStatus(options, file, outcome.recorded, &progress);
  if (file >= 0) close(file);
  // A stop asked for after a write had failed, but before the stall was
  // noticed, still lost sound.
  if (outcome.ending == Ending::kAsked && stopRequested && stalledFor > kLossSeconds &&
      outcome.cause.shown) {
    outcome.ending = Ending::kStalled;
  }
  return outcome;
}

int Report(const Options& options, const Outcome& outcome) {
  const uint32_t recorded = outcome.recorded;
  Note(options.path,
       std::to_string(recorded) + " whole second" + (recorded == 1 ? "" : "s") + " recorded");
  const std::string kept =
      "; " + std::to_string(recorded) + " whole second" + (recorded == 1 ? "" : "s") + " kept";
  switch (outcome.ending) {
    case Ending::kStalled:
      return Fail(options.path, "recording stopped: " + outcome.cause.text + kept);
    case Ending::kFull:
      // Reached only when no end, or one past the limit, was asked for.
      return Fail(options.path, "the file is full: an AIFF header counts at most " +
                                    std::to_string(kMaxRecordedSeconds) + " seconds" + kept);
    case Ending::kAsked:
      break;
  }
  if (options.seconds != 0 && recorded < options.seconds) {
    const std::string part = std::to_string(recorded) + " of " + std::to_string(options.seconds);
    // Stopped by hand before the end asked for: as good an end as without -d.
    if (stopRequested) {
      Note(QuotedName(options.path),
           "stopped by " + StopSignalName(stopRequested) + " at " + part + " seconds");
      return kExitOk;
    }
    return Fail(options.path, "only " + part + " seconds recorded: " + outcome.cause.text);
  }
  return kExitOk;
}

}  // namespace

int RunRecord(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed != kGoOn) return parsed;
  if (options.list) {
    ListDevices(stdout);
    return kExitOk;
  }
  std::basic_string<AIFFWChar> path;
  const int prepared = PrepareDestination(options, &path);
  if (prepared != kGoOn) return prepared;
  const sigset_t waitMask = InstallStopHandlers();
  const int started = StartRecording(options, path.c_str(), waitMask);
  if (started != kGoOn) return started;
  return Report(options, RecordUntilTheEnd(options, waitMask));
}

}  // namespace zaiff
