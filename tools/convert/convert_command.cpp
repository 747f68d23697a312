// SPDX-License-Identifier: MIT
// zorvane-aiff convert: any sound file into the library's AIFF file. The
// header of each source is read first: the canonical WAV file the library
// represents goes to its conversion as it is, the open file with the bytes
// already read (convert/wave2aiff.h: Wave2Aiff's rules, no second open or
// read); any other sound is decoded and its samples handed, block by
// block, to the library's writer, straight into the destination's new
// file. Either way one source object (its identity taken once at the open)
// goes one road: the destination's checks, the library's writer, one
// reporter. --force asks for the library's conversion of the source as it
// stands, with what it would get wrong as warnings.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aiff/aiff_format.h"
#include "common/commands.h"
#include "common/options.h"
#include "common/quoted_name.h"
#include "common/recording_lock.h"
#include "conversion_signals.h"
#include "convert/wave2aiff.h"
#include "sources/conversion_check.h"
#include "sources/conversion_plan.h"
#include "sources/header_reader.h"
#include "sources/source_input.h"

namespace zaiff {
namespace {

constexpr char kHelp[] =
    "\n"
    "Converts sound files into AIFF files of 8-bit mono PCM at 11025, 22050 or\n"
    "44100 Hz, through the library's Wave2Aiff. A WAV file of 8-bit mono PCM at\n"
    "one of those rates, with the plain 44-byte header, is converted as it is;\n"
    "any other sound file (WAV of any kind, AIFF, FLAC, Ogg Vorbis or Opus, MP3,\n"
    "CAF, AU, raw GSM .gsm; through FFmpeg: AAC and ALAC in M4A, WMA, AC-3, MP2,\n"
    "WebM, Matroska, AMR, the sound of a video, ...) is decoded, mixed to mono,\n"
    "resampled and dithered to 8 bits first, and a line tells what was done. A\n"
    "source cut short converts as far as it decodes, with a warning. A file\n"
    "with no sound in it is refused, and its destination left alone.\n"
    "\"-\" as SRC reads standard input, as DST writes standard output.\n"
    "\n"
    "Options:\n"
    "  -o, --output=DIR    write each SRC to DIR, as its name with the extension\n"
    "                      replaced by .aiff\n"
    "  -r, --rate=RATE     the result's rate: 11025, 22050 or 44100 (default: the\n"
    "                      first of them at or above the source's, else 44100)\n"
    "      --dither=KIND   how the samples are reduced to 8 bits: tpdf (the\n"
    "                      default: triangular dither, white noise), shaped (the\n"
    "                      same noise moved above 15 kHz, out of the band the ear\n"
    "                      hears best; at 44100 Hz, tpdf at the lower rates) or\n"
    "                      none (each sample rounded); runs of digital silence of\n"
    "                      10 ms or more stay exact zeros with every kind\n"
    "      --no-dither     the same as --dither=none\n"
    "      --normalize[=DB]\n"
    "                      scale the sound so that its peak after the resampler\n"
    "                      sits DB below full scale (default: as high as the\n"
    "                      dither leaves room for, with no sample clipped); the\n"
    "                      source is read twice\n"
    "      --gain=DB       scale the sound by DB decibels (-60 to 60)\n"
    "  -f, --force         convert every source exactly as the library does, as\n"
    "                      if it were the plain WAV file, with what the result\n"
    "                      gets wrong as warnings; and write to standard output\n"
    "                      when it is a terminal\n"
    "  -j, --jobs=JOBS     with -o, convert up to JOBS files at once (default: one\n"
    "                      per CPU, at most 6); messages still come in the order\n"
    "                      of the sources\n"
    "  -n, --no-clobber    leave a destination that exists alone: refused for\n"
    "                      SRC DST, skipped and counted with -o DIR; of several\n"
    "                      writers at once exactly one makes the file\n"
    "  -q, --quiet         no notes, warnings or summary; errors are still printed\n"
    "  -h, --help          show this help\n"
    "\n"
    "Examples:\n"
    "  zorvane-aiff convert song.flac song.aiff\n"
    "  zorvane-aiff convert -r 11025 -n -o aiff/ *.wav *.mp3\n"
    "  zorvane-aiff convert --normalize --dither=shaped quiet.flac loud.aiff\n"
    "  espeak-ng --stdout \"hello\" | zorvane-aiff convert - hello.aiff\n"
    "  zorvane-aiff convert take.wav - > take.aiff\n"
    "\n"
    "Exit status: 0 when every source was converted (or, with -n and -o,\n"
    "skipped); 1 when one was refused or failed (the others are still\n"
    "converted, and a summary line counts them); 2 on a usage error.\n";

const struct option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"force", no_argument, nullptr, 'f'},
    {"jobs", required_argument, nullptr, 'j'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"rate", required_argument, nullptr, 'r'},
    {"no-dither", no_argument, nullptr, 'D'},
    {"dither", required_argument, nullptr, 'd'},
    {"gain", required_argument, nullptr, 'g'},
    {"normalize", optional_argument, nullptr, 'N'},
    {nullptr, 0, nullptr, 0},
};

const CommandSpec kSpec = {"convert", kConvertUsage, kHelp, "o:fj:nqr:", kLongOptions};

struct Options {
  std::string directory;
  bool haveDirectory = false;
  bool force = false;
  bool noClobber = false;
  unsigned jobs = 0;  // 0: one per CPU
  uint32_t rate = 0;  // 0: the rule's
  Reduce reduce;
  bool reduceChanged = false;  // a reduction option was given
};

struct Job {
  std::string source;
  std::string destination;
  bool absent = false;  // known to be free: the destination is not looked up again
};

// kUnfaithful: refused, and --force's conversion of the source as the
// library reads it may be what the user wants; kRefused: for anything else.
// kSkipped: with --no-clobber in a batch, a destination that exists.
// kWarned: converted, with what is missing of the source told.
enum class Outcome { kConverted, kWarned, kSkipped, kUnfaithful, kRefused, kFailed };

Outcome Refuse(const std::string& file, const std::string& reason) {
  Fail(file, "refused: " + reason);
  return Outcome::kRefused;
}

Outcome Failed(const std::string& file, const std::string& reason) {
  Fail(file, reason);
  return Outcome::kFailed;
}

// Why the destination is not to be written, or "" when it may be, before
// the source is opened. found is what lstat says is at the path, nullptr
// when nothing is.
std::string DestinationRefusal(const Job& job, const Options& options, const struct stat* found) {
  if (IsStdio(job.destination)) {
    if (isatty(STDOUT_FILENO) == 1 && !options.force) {
      return "is a terminal; redirect it to a file or a pipe (or give --force)";
    }
    return "";
  }
  const bool exists = found != nullptr;
  const LockHolder holder = exists ? RecordingLockOn(job.destination) : LockHolder{};
  if (holder.locked) return "is " + BeingRecorded(holder) + "; not replaced";
  return "";
}

// True when the destination is the file the source came through, by the
// identity the source took when it was opened: a name, standard input (at
// any offset, kept or not) and a descriptor's path alike. The library
// refuses it at the end too, as an invalid argument.
bool IsSourceFile(const Source& source, const std::string& destination) {
  struct stat st;
  const bool found =
      IsStdio(destination) ? fstat(STDOUT_FILENO, &st) == 0 : stat(destination.c_str(), &st) == 0;
  return found && SameFile(source.identity(), FileIdentity{static_cast<uint64_t>(st.st_dev),
                                                           static_cast<uint64_t>(st.st_ino), true});
}

Outcome SourceFileRefused(const Job& job) {
  return Refuse(ShownName(job.destination, true), "is the source file; not overwritten");
}

// --no-clobber met a destination that exists: a batch goes on past it as
// cp -n does, a single conversion fails.
Outcome Exists(const Job& job, const Options& options) {
  if (options.haveDirectory) return Outcome::kSkipped;
  Refuse(ShownName(job.destination, true), "exists; not overwritten (--no-clobber)");
  return Outcome::kRefused;
}

// The library's failure, told by the errno it left.
Outcome LibraryFailure(const Job& job, const Options& options, const Source& source, int32_t result,
                       int error) {
  const std::string destination = ShownName(job.destination, true);
  switch (result) {
    case AIFF_ERR_SOURCE: {
      if (error == ESTALE)
        return Failed(source.shown(), "changed while it was read; not converted");
      uint64_t at = 0;
      if (error == EIO && FindUnreadableByte(source.libraryPath(), &at)) {
        return Failed(source.shown(),
                      ErrorText(error) + " while reading the source at byte " + std::to_string(at));
      }
      return Failed(source.shown(), "cannot read: " + LibraryError(error, "read failed"));
    }
    case AIFF_ERR_DEST: {
      // The name taken by another writer while this one wrote.
      if (error == EEXIST && options.noClobber) return Exists(job, options);
      if (error == EINVAL && IsSourceFile(source, job.destination)) return SourceFileRefused(job);
      const std::string planted = error == EACCES ? PlantedRefusal(job.destination) : "";
      return Failed(destination, planted.empty()
                                     ? "cannot write: " + LibraryError(error, "write failed")
                                     : planted);
    }
    case AIFF_ERR_BUSY:  // a recording took the destination after it was looked at
      return Failed(destination,
                    "is " + BeingRecorded(RecordingLockOn(job.destination)) + "; not replaced");
    default:
      return Failed(source.shown(), "conversion failed with result " + std::to_string(result));
  }
}

// With --force: the source as the library takes it, what it gets wrong told
// as warnings.
Outcome ForcedFaults(const Source& source) {
  if (source.length() < kWaveHeaderBytes) {
    return Failed(source.shown(), std::to_string(source.length()) +
                                      " bytes, shorter than a WAV header (" +
                                      std::to_string(kWaveHeaderBytes) + ")");
  }
  for (const std::string& fault : ConversionFaults(source.header(), source.overLimit())) {
    Warn(source.shown(), fault);
  }
  return Outcome::kConverted;
}

std::string ClippedText(uint64_t samples) {
  return std::to_string(samples) + (samples == 1 ? " sample" : " samples") +
         " clipped at the ends of the 8-bit range";
}

// A planned transcode as the library's producer of samples: the decoder
// reads its own descriptor of the source, at offsets of its own, and each
// block it makes goes on into the destination.
struct TranscodeRun {
  const Source& source;
  const ConversionPlan& plan;
  const Reduce& reduce;
  TranscodeReport report;
  std::string why;  // when the decoder or resampler failed
  int failed = 0;   // what the producer returned then
};

int ToLibrary(void* sink, const unsigned char* samples, size_t count) {
  return PutSamples(static_cast<SampleSink*>(sink), samples, count);
}

int ProduceTranscoded(void* context, SampleSink* sink) {
  auto* run = static_cast<TranscodeRun*>(context);
  const int fd = run->source.Duplicate();
  if (fd < 0) {
    run->failed = errno;
    run->why = "cannot open: " + ErrorText(errno);
    return run->failed;
  }
  TranscodeRequest request;
  request.rate = run->plan.rate;
  request.dither = run->reduce.dither;
  request.mostFrames = kAIFFMaxSampleBytes;
  double gain = 1.0;
  if (!TranscodeGain(run->source, run->plan, run->reduce, &gain, &run->why)) {
    close(fd);
    run->failed = EIO;  // the measuring decode's own words are in why
    return run->failed;
  }
  request.gain = static_cast<float>(gain);
  const TranscodeOutcome outcome = TranscodeToSink(
      fd, run->plan.view, request, SampleOutput{ToLibrary, sink}, &run->report, &run->why);
  close(fd);
  if (outcome.done) return 0;
  if (outcome.outputCause != 0) return outcome.outputCause;
  run->failed = EIO;  // the decoder's own words are in why
  return run->failed;
}

// What the source becomes: as it is (the canonical WAV, or anything with
// --force), transcoded, or refused.
bool Transcodes(const ConversionPlan& plan) {
  return plan.kind == PlanKind::kSampleExact || plan.kind == PlanKind::kTranscode;
}

// The library's writer, by the entry the plan picks; both take the source's
// identity and the same flags, and end on the same road.
int32_t Write(const Source& source, TranscodeRun* run, const std::u16string& destination,
              uint32_t flags, int* error) {
  const auto* path = reinterpret_cast<const AIFFWChar*>(destination.c_str());
  if (!run) {
    const OpenSource input{source.readable(),     static_cast<int64_t>(source.length()),
                           source.start().data(), source.start().size(),
                           source.metEnd(),       source.identity()};
    return ConvertOpenSource(input, path, error, flags);
  }
  std::basic_string<AIFFWChar> scratch;
  Utf8ToUtf16(TemporaryDirectory(), &scratch);
  const ProducedSource produced{source.identity(),
                                source.readable(),
                                static_cast<int64_t>(source.length()),
                                run->plan.rate,
                                -1,
                                scratch.c_str()};
  return ConvertProducedSamples(produced, SampleProducer{ProduceTranscoded, run}, path, error,
                                flags);
}

// A descriptor closed with its holder.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// A FIFO at a batch's destination with no reader would hold the whole
// batch up while the library waits for one: it is opened here without
// waiting (ENXIO when nothing reads it) and handed to the library by its
// descriptor, so that the reader sees one writer from the start to the
// end. Anything else at the name is left to the library: *path unchanged.
int OpenFifoWithoutWaiting(const std::string& destination, Descriptor* fifo,
                           std::basic_string<AIFFWChar>* path) {
  struct stat st;
  if (stat(destination.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  fifo->fd = open(destination.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fifo->fd < 0) return errno;
  const int flags = fcntl(fifo->fd, F_GETFL);
  if (flags < 0 || fcntl(fifo->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  Utf8ToUtf16("/proc/self/fd/" + std::to_string(fifo->fd), path);
  return 0;
}

// What the plan makes of the source, or with --force the faults the
// library's conversion of it will have: kConverted when it is to be written.
Outcome Plan(const Source& source, const Options& options, ConversionPlan* plan) {
  if (options.force) return ForcedFaults(source);
  *plan = PlanConversion(source, options.rate, options.reduce.level != Reduce::Level::kKept);
  if (plan->kind != PlanKind::kRefused) return Outcome::kConverted;
  // The decoding module would not load: the tool's failure, not the source's.
  if (plan->failed) return Failed(source.shown(), plan->refusal);
  Refuse(source.shown(), plan->refusal);
  return plan->forceMayHelp ? Outcome::kUnfaithful : Outcome::kRefused;
}

// 8 bits keep little of a quiet sound; the note says what would keep more.
void NoteIfQuiet(const Source& source, const TranscodeReport& report, const Options& options) {
  const double peak = report.peak;
  if (peak <= 0 || Decibels(peak) >= kQuietPeakDb) return;
  Note(source.shown(),
       "peak " + DecibelText(Decibels(peak)) + " dBFS: --normalize would gain " +
           DecibelText(Decibels(
               GainFor(Reduce{options.reduce.dither, Reduce::Level::kPeakAtCeiling, 0}, peak))) +
           " dB");
}

// The one reporter of both of the library's entries: the decoder's own
// words where it failed, the library's cause otherwise, and what a
// transcode did.
Outcome Report(const Job& job, const Options& options, const Source& source,
               const TranscodeRun* run, int32_t result, int error) {
  if (run && result == AIFF_ERR_SOURCE && run->failed != 0 && error == run->failed) {
    return Failed(source.shown(), run->why);
  }
  if (result != AIFF_OK) return LibraryFailure(job, options, source, result, error);
  if (run) {
    Note(source.shown(), DescribeTranscode(run->report, run->plan.rate, options.reduce));
    if (run->report.clipped > 0) Warn(source.shown(), ClippedText(run->report.clipped));
    if (options.reduce.level == Reduce::Level::kKept) NoteIfQuiet(source, run->report, options);
    const std::string incomplete = IncompleteText(run->plan, run->report);
    if (!incomplete.empty()) {
      Warn(source.shown(), incomplete + "; what decoded was converted");
      return Outcome::kWarned;
    }
  }
  return Outcome::kConverted;
}

Outcome ConvertOne(const Job& job, const Options& options) {
  const std::string destinationShown = ShownName(job.destination, true);
  std::basic_string<AIFFWChar> destination;
  const std::string libraryDestination = IsStdio(job.destination) ? "/dev/stdout" : job.destination;
  if (!Utf8ToUtf16(libraryDestination, &destination)) {
    return Failed(destinationShown, "path holds a NUL byte");
  }
  // One look at the destination serves the checks and the signal handler's
  // watch; most often nothing is there yet.
  struct stat found;
  const bool exists =
      !IsStdio(job.destination) && !job.absent && lstat(job.destination.c_str(), &found) == 0;
  if (exists && options.noClobber) return Exists(job, options);
  if (IsStdio(job.destination) && fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    FailText("standard output is closed");
    return Outcome::kFailed;
  }
  const std::string refusal = DestinationRefusal(job, options, exists ? &found : nullptr);
  if (!refusal.empty()) return Refuse(destinationShown, refusal);

  Source source;
  // A stream longer than any AIFF header can count is refused without keeping all of it.
  const uint64_t keepLimit = options.force ? 0 : kWaveHeaderBytes + kAIFFMaxSampleBytes;
  const SourceUse use = options.force ? SourceUse::kForce : SourceUse::kConvert;
  if (!source.Open(job.source, use, keepLimit)) {
    return Failed(source.shown(), source.failure());
  }
  if ((exists || IsStdio(job.destination)) && IsSourceFile(source, job.destination)) {
    return SourceFileRefused(job);
  }
  ConversionPlan plan;
  if (const Outcome planned = Plan(source, options, &plan); planned != Outcome::kConverted) {
    return planned;
  }
  Descriptor fifo;
  if (options.haveDirectory && exists && !options.noClobber) {
    if (const int cause = OpenFifoWithoutWaiting(job.destination, &fifo, &destination)) {
      return Failed(destinationShown, cause == ENXIO ? "is a FIFO that nothing reads; not written"
                                                     : "cannot write: " + ErrorText(cause));
    }
  }
  if (!IsStdio(job.destination)) WatchDestination(job.destination, exists ? &found : nullptr);
  // The no-clobber check that counts is the library's last step, which no
  // other writer can slip past.
  const uint32_t flags = options.noClobber && !IsStdio(job.destination) ? kConvertNoClobber : 0;
  TranscodeRun run{source, plan, options.reduce, {}, {}, 0};
  const bool transcoding = !options.force && Transcodes(plan);
  int error = 0;
  const int32_t result = Write(source, transcoding ? &run : nullptr, destination, flags, &error);
  return Report(job, options, source, transcoding ? &run : nullptr, result, error);
}

// The stem of the output name: SRC.wav -> SRC, the last extension removed.
std::string_view OutputStem(std::string_view source) {
  const size_t slash = source.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

constexpr std::string_view kOutputExtension = ".aiff";

// SRC.wav -> DIR/SRC.aiff.
std::string OutputPath(const std::string& directory, const std::string& source) {
  const bool needsSlash = !directory.empty() && directory.back() != '/';
  std::string path = directory;
  if (needsSlash) path += '/';
  path += OutputStem(source);
  path += kOutputExtension;
  return path;
}

struct Tally {
  unsigned converted = 0, warned = 0, skipped = 0, refused = 0, failed = 0;
  bool forceWouldHelp = false;

  void Add(Outcome outcome) {
    if (outcome == Outcome::kConverted) ++converted;
    if (outcome == Outcome::kWarned) ++warned;
    if (outcome == Outcome::kSkipped) ++skipped;
    if (outcome == Outcome::kUnfaithful || outcome == Outcome::kRefused) ++refused;
    if (outcome == Outcome::kFailed) ++failed;
    if (outcome == Outcome::kUnfaithful) forceWouldHelp = true;
  }
};

// One source of a batch, kept small as a batch may name many thousands: its
// job is made again from the source's name when it is converted, and its
// messages take room only when there are any.
struct Entry {
  Outcome outcome = Outcome::kFailed;
  bool planned = false;      // refused before any conversion: outcome and messages are set
  bool absent = false;       // nothing was at the destination when the batch was planned
  bool follower = false;     // a later source onto an earlier one's destination
  uint32_t next = kNoEntry;  // the next source onto this one's destination
  std::unique_ptr<std::string> messages;

  static constexpr uint32_t kNoEntry = UINT32_MAX;
};

// Sets e's outcome to what decide() returns, keeping what it says.
template <typename Decide>
void Settle(Entry& e, const Decide& decide) {
  std::string messages;
  SetMessageSink(&messages);
  e.outcome = decide();
  SetMessageSink(nullptr);
  if (!messages.empty()) e.messages = std::make_unique<std::string>(std::move(messages));
}

// Runs body(i) for each i below count, on up to jobs threads at once; each
// thread runs first() before it takes its first i.
template <typename First, typename Body>
void OnThreads(size_t count, unsigned jobs, const First& first, const Body& body) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    first();
    for (size_t i; (i = next.fetch_add(1)) < count;) body(i);
  };
  // Where no more threads can be had (RLIMIT_NPROC, a pids cgroup, a small
  // address space) the work is shared by those that started, down to this
  // one alone.
  std::vector<std::thread> threads;
  try {
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (std::thread& t : threads) t.join();
}

// The batch's choices that depend on the file system and the machine, each
// measured by a row of bench/run.sh's batch tables (docs/performance.md
// gives the figures).
//
// Jobs: each new file takes the lock of the directory it is added to, so
// past a few threads they queue for it; by default one job per CPU but no
// more than this (the rows "zorvane-aiff convert (default -j)" against the
// batch floor on as many threads, on tmpfs and ext4).
constexpr unsigned kMostDefaultJobs = 6;
// More threads than this gain nothing on any file system.
constexpr unsigned kMaxJobs = 256;
// A batch this long lists its directory once instead of looking up each
// destination: the look-up of a name not there yet takes the directory's
// lock while other threads add their files, and waits for them (the batch
// rows, 5,000 files). Shorter batches look each destination up, so that a
// few files written into a large directory do not pay for reading all of
// it; where between the two the line lies was not measured.
constexpr size_t kListedBatch = 64;

// tmpfs and ramfs forget a name that was looked up and not found at once.
bool RemembersAbsentNames(const std::string& directory) {
  struct statfs fs;
  if (statfs(directory.c_str(), &fs) != 0) return true;
  return fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

// Before a parallel batch writes into a directory, each name it will add
// is looked up once, all of them side by side, where the file system
// remembers names found absent: the search for the name that linking the
// finished file makes while it holds the directory's lock is then answered
// from that memory, and the lock is held for less time (the ext4 batch
// rows). Where nothing is remembered (tmpfs), looking up first would only
// add to what the threads share. The threads that convert share out the
// look-ups first, each taking the name at next until none are left; a
// name that a conversion links before its look-up is only found there.
void LookUpNames(const std::string& directory, const Args& sources,
                 const std::vector<Entry>& entries, std::atomic<size_t>& next) {
  for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
    const Entry& e = entries[i];
    struct stat st;
    if (!e.planned && e.absent) lstat(OutputPath(directory, sources[i]).c_str(), &st);
  }
}

// A source whose destination the earlier source owner converted into.
Outcome AlreadyWritten(const std::string& directory, const Args& sources, size_t owner, size_t i) {
  const std::string ownerDestination = OutputPath(directory, sources[owner]);
  const std::string destination = OutputPath(directory, sources[i]);
  const std::string same = ownerDestination == destination
                               ? ""
                               : " is the same file as " + QuotedName(ownerDestination) + " and";
  return Refuse(sources[i], QuotedName(destination) + same + " is already the output of " +
                                QuotedName(sources[owner]));
}

// Converts the entries not yet planned on up to jobs threads. The messages
// of each entry are printed in the entries' order, each as soon as those
// before it are done, so a parallel batch reads as a sequential one.
void ConvertEntries(const std::string& directory, const Args& sources, std::vector<Entry>& entries,
                    const Options& options, unsigned jobs, bool lookUpFirst) {
  std::atomic<size_t> nextLookUp{lookUpFirst ? 0 : entries.size()};
  std::mutex printing;
  std::vector<bool> done(entries.size(), false);
  size_t printed = 0;
  auto finish = [&](size_t i) {
    const std::lock_guard<std::mutex> lock(printing);
    done[i] = true;
    for (; printed < entries.size() && done[printed]; ++printed) {
      if (entries[printed].messages) {
        PrintMessages(*entries[printed].messages);
        entries[printed].messages.reset();
      }
    }
  };
  auto convert = [&](size_t i) {
    Entry& e = entries[i];
    Settle(e, [&] {
      Job job{sources[i], OutputPath(directory, sources[i])};
      job.absent = e.absent;
      return ConvertOne(job, options);
    });
  };
  // The sources onto one destination go one after another on one thread:
  // the name goes to the first of them that converts, and the rest are
  // refused as its output's.
  auto group = [&](size_t first) {
    size_t owner = Entry::kNoEntry;
    for (size_t i = first; i != Entry::kNoEntry; i = entries[i].next) {
      Entry& e = entries[i];
      if (owner != Entry::kNoEntry) {
        Settle(e, [&] { return AlreadyWritten(directory, sources, owner, i); });
      } else {
        convert(i);
        if (e.outcome == Outcome::kConverted || e.outcome == Outcome::kSkipped) owner = i;
      }
      finish(i);
    }
  };
  OnThreads(
      entries.size(), jobs, [&] { LookUpNames(directory, sources, entries, nextLookUp); },
      [&](size_t i) {
        Entry& e = entries[i];
        if (e.follower) return;
        if (e.planned) {
          finish(i);
          return;
        }
        group(i);
      });
}

unsigned Cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

unsigned DefaultJobs() {
  return std::min(Cpus(), kMostDefaultJobs);
}

// The names in directory; false when it cannot be read.
bool ListNames(const std::string& directory, std::unordered_set<std::string>* names) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return false;
  while (const dirent* entry = readdir(dir)) names->insert(entry->d_name);
  closedir(dir);
  return true;
}

// Where a dangling symbolic link leads: the name a file made through it
// gets once its target exists, as a file of the batch may make it.
std::string DanglingTarget(std::string path) {
  char target[PATH_MAX];
  for (int hop = 0; hop < 40; ++hop) {
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : DirectoryOf(path) + "/" + target;
  }
  return path;
}

// The name a conversion through the symbolic link at path replaces or
// creates: its target, whether or not that exists yet.
std::string LinkTarget(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : DanglingTarget(path);
}

std::string DirectoryIdentity(const std::string& directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) != 0) return "path " + directory;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What two destinations that are one file have in common, however they are
// spelled: the directory and the name in it that the conversion replaces.
// Hard links are not one file here, as each name is replaced on its own.
// A name in the batch's directory is held as its two parts (the output
// stem and ".aiff") or as the name a link leads to; a name elsewhere as the
// directory's device and inode and the name, with nothing in the batch's
// directory to be taken for it.
struct DestinationKey {
  bool elsewhere = false;
  std::string_view head, tail;

  char At(size_t i) const { return i < head.size() ? head[i] : tail[i - head.size()]; }
  size_t Size() const { return head.size() + tail.size(); }
};

// Below 0, 0 or above as a comes before b, is b, or comes after. Most names
// differ within their heads, which are compared in one go.
int Compare(const DestinationKey& a, const DestinationKey& b) {
  if (a.elsewhere != b.elsewhere) return a.elsewhere ? 1 : -1;
  const size_t heads = std::min(a.head.size(), b.head.size());
  if (const int c = heads == 0 ? 0 : std::memcmp(a.head.data(), b.head.data(), heads)) return c;
  const size_t common = std::min(a.Size(), b.Size());
  for (size_t i = heads; i < common; ++i) {
    if (a.At(i) != b.At(i))
      return static_cast<unsigned char>(a.At(i)) < static_cast<unsigned char>(b.At(i)) ? -1 : 1;
  }
  return a.Size() < b.Size() ? -1 : a.Size() > b.Size() ? 1 : 0;
}

// The keys of a batch's destinations, read from their sources' names; a
// destination the directory's listing did not show absent is looked up, and
// a link's key, the name it leads to, kept.
class DestinationKeys {
 public:
  DestinationKeys(const std::string& directory, const Args& sources)
      : directory_(directory), sources_(sources), identity_(DirectoryIdentity(directory)) {}

  // Looks the destination of source i up: false when nothing is there,
  // which the conversion need not look up again.
  bool Resolve(size_t i) {
    const std::string path = OutputPath(directory_, sources_[i]);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno != ENOENT;
    if (!S_ISLNK(st.st_mode)) return true;  // its own name in the batch's directory
    const std::string name = LinkTarget(path);
    const std::string in = DirectoryOf(name);
    const std::string inIdentity = in == DirectoryOf(path) ? identity_ : DirectoryIdentity(in);
    const bool batch = inIdentity == identity_;
    resolved_[i] = {!batch, batch ? NameOf(name) : inIdentity + "/" + NameOf(name)};
    return true;
  }

  DestinationKey Of(size_t i) const {
    const auto found = resolved_.find(i);
    if (found == resolved_.end()) return {false, OutputStem(sources_[i]), kOutputExtension};
    return {found->second.first, found->second.second, {}};
  }

 private:
  const std::string& directory_;
  const Args& sources_;
  const std::string identity_;
  std::unordered_map<size_t, std::pair<bool, std::string>> resolved_;
};

// Refuses the sources that cannot be converted into directory: a stream,
// which has no name to give its output; and chains those whose
// destination is one that an earlier source of the batch writes.
void PlanEntries(const std::string& directory, const Args& sources, std::vector<Entry>& entries) {
  DestinationKeys keys(directory, sources);
  std::vector<uint32_t> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (IsStdio(sources[i])) {
      e.planned = true;
      Settle(e, [&] {
        return Refuse(ShownName(sources[i], false),
                      "has no name to give its output in " + QuotedName(directory));
      });
      continue;
    }
    if (!e.absent) e.absent = !keys.Resolve(i);
    order.push_back(static_cast<uint32_t>(i));
  }
  // The keys are worked out once, not at each of the sort's comparisons:
  // the sort runs before any thread starts.
  std::vector<DestinationKey> key(entries.size());
  for (const uint32_t i : order) key[i] = keys.Of(i);
  const auto before = [&](uint32_t a, uint32_t b) {
    const int c = Compare(key[a], key[b]);
    return c < 0 || (c == 0 && a < b);
  };
  // A shell's pattern lists names in order already, which one pass tells.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  // Each source onto the destination of one before it, in the order given,
  // follows that one: it is converted only if those before it are not.
  for (size_t at = 1, first = 0; at < order.size(); ++at) {
    if (Compare(key[order[first]], key[order[at]]) != 0) {
      first = at;
      continue;
    }
    entries[order[at - 1]].next = order[at];
    entries[order[at]].follower = true;
  }
}

Tally ConvertInto(const std::string& directory, const Args& sources, const Options& options) {
  std::vector<Entry> entries(sources.size());
  bool listed = false;
  {
    std::unordered_set<std::string> present;
    listed = sources.size() >= kListedBatch && ListNames(directory, &present);
    for (size_t i = 0; listed && i < sources.size(); ++i) {
      std::string name(OutputStem(sources[i]));
      name += kOutputExtension;
      entries[i].absent = present.count(name) == 0;
    }
  }
  PlanEntries(directory, sources, entries);
  const unsigned wanted = options.jobs != 0 ? options.jobs : DefaultJobs();
  const unsigned jobs = static_cast<unsigned>(std::min<size_t>({wanted, kMaxJobs, entries.size()}));
  const bool lookUpFirst = listed && jobs > 1 && RemembersAbsentNames(directory);
  ConvertEntries(directory, sources, entries, options, jobs, lookUpFirst);
  Tally tally;
  for (const Entry& e : entries) tally.Add(e.outcome);
  return tally;
}

bool ParseJobs(const char* text, unsigned* jobs) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || value == 0) return false;
  *jobs = value > kMaxJobs ? kMaxJobs : static_cast<unsigned>(value);
  return true;
}

int ParseRate(const char* text, uint32_t* rate) {
  for (const uint32_t known : kAIFFDeclarableRates) {
    if (std::string_view(text) == std::to_string(known)) {
      *rate = known;
      return 0;
    }
  }
  return CommandUsageError(kSpec, "-r needs a rate of " + RatesText() + ", not \"" + text + "\"");
}

// A number of decibels in [lowest, highest], as given to name.
int ParseDecibels(const char* name, const char* text, double lowest, double highest,
                  double* decibels) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno == 0 && end != text && *end == '\0' && value >= lowest && value <= highest) {
    *decibels = value;
    return 0;
  }
  return CommandUsageError(kSpec, std::string(name) + " needs decibels from " +
                                      DecibelText(lowest) + " to " + DecibelText(highest) +
                                      ", not \"" + text + "\"");
}

int ParseDither(const char* text, Dither* dither) {
  const std::string_view kind(text);
  if (kind == "tpdf") {
    *dither = Dither::kTpdf;
  } else if (kind == "shaped") {
    *dither = Dither::kShaped;
  } else if (kind == "none") {
    *dither = Dither::kNone;
  } else {
    return CommandUsageError(
        kSpec, std::string("--dither needs tpdf, shaped or none, not \"") + text + "\"");
  }
  return 0;
}

// --normalize=DB and --normalize=-DB both put the peak DB below full scale.
int ParseLevel(int option, const char* argument, Reduce* reduce) {
  if (reduce->level != Reduce::Level::kKept) {
    return CommandUsageError(kSpec, "give one of --normalize and --gain, once");
  }
  if (option == 'g') {
    reduce->level = Reduce::Level::kGain;
    return ParseDecibels("--gain", argument, -60, 60, &reduce->decibels);
  }
  if (argument == nullptr) {
    reduce->level = Reduce::Level::kPeakAtCeiling;
    return 0;
  }
  reduce->level = Reduce::Level::kPeakAt;
  const int status = ParseDecibels("--normalize", argument, -60, 60, &reduce->decibels);
  reduce->decibels = -std::fabs(reduce->decibels);
  return status;
}

int HandleOption(Options* options, int option, const char* argument) {
  switch (option) {
    case 'o':
      if (options->haveDirectory) return CommandUsageError(kSpec, "-o given twice");
      if (*argument == '\0' || IsStdio(argument)) {
        return CommandUsageError(kSpec, "-o needs a directory");
      }
      options->directory = argument;
      options->haveDirectory = true;
      return 0;
    case 'f':
      options->force = true;
      return 0;
    case 'j':
      if (!ParseJobs(argument, &options->jobs)) {
        return CommandUsageError(
            kSpec, std::string("-j needs a number of jobs from 1 on, not \"") + argument + "\"");
      }
      return 0;
    case 'n':
      options->noClobber = true;
      return 0;
    case 'q':
      SetQuiet(true);
      return 0;
    case 'r':
      return ParseRate(argument, &options->rate);
    case 'D':
      options->reduceChanged = true;
      options->reduce.dither = Dither::kNone;
      return 0;
    case 'd':
      options->reduceChanged = true;
      return ParseDither(argument, &options->reduce.dither);
    case 'g':
    case 'N':
      options->reduceChanged = true;
      return ParseLevel(option, argument, &options->reduce);
    default:
      return CommandUsageError(kSpec, "unknown option");
  }
}

}  // namespace

int RunConvert(Args args) {
  Options options;
  const ParsedCommand parsed = ParseCommand(
      kSpec, std::move(args),
      [&](int option, const char* argument) { return HandleOption(&options, option, argument); });
  if (parsed.status >= 0) return parsed.status;
  const Args& files = parsed.operands;
  if (options.haveDirectory && files.empty()) return CommandUsageError(kSpec, "no source files");
  if (options.force && (options.rate != 0 || options.reduceChanged)) {
    return CommandUsageError(kSpec,
                             "--force converts as the library does: no -r, --dither, --normalize "
                             "or --gain");
  }
  if (!options.haveDirectory && options.jobs != 0) {
    return CommandUsageError(kSpec, "-j goes with -o DIR");
  }
  if (!options.haveDirectory && files.size() != 2) {
    return CommandUsageError(kSpec, "give SRC DST.aiff, or -o DIR and the sources");
  }
  if (options.haveDirectory) {
    struct stat st;
    if (stat(options.directory.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return FailText("output directory " + QuotedName(options.directory) + " does not exist");
      }
      return Fail(options.directory, ErrorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(options.directory, "not a directory");
  }

  if (Quiet()) SilenceLibraries();
  InstallConversionSignals();
  Tally tally;
  if (options.haveDirectory) {
    tally = ConvertInto(options.directory, files, options);
  } else {
    tally.Add(ConvertOne(Job{files[0], files[1]}, options));
  }
  const bool allConverted = tally.refused == 0 && tally.failed == 0;
  if (tally.forceWouldHelp) NoteText("--force converts a refused source as the library does");
  // -q prints errors only: the summary is a note, even after a refusal.
  if (files.size() > 1 && options.haveDirectory) {
    const std::string skipped =
        options.noClobber ? ", " + std::to_string(tally.skipped) + " skipped" : "";
    const std::string warned =
        tally.warned != 0 ? ", " + std::to_string(tally.warned) + " converted with a warning" : "";
    NoteText(std::to_string(tally.converted) + " converted" + warned + skipped + ", " +
             std::to_string(tally.refused) + " refused, " + std::to_string(tally.failed) +
             " failed");
  }
  return allConverted ? kExitOk : kExitFailure;
}

}  // namespace zaiff
