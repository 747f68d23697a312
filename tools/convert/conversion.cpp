// SPDX-License-Identifier: MIT
// One conversion of zorvane-aiff convert: any sound file into the
// library's AIFF file. The
// header of each source is read first: the canonical WAV file the library
// represents goes to its conversion as it is, the open file with the bytes
// already read (convert/wave2aiff.h: Wave2Aiff's rules, no second open or
// read); any other sound is decoded and its samples handed, block by
// block, to the library's writer, straight into the destination's new
// file. Either way one source object (its identity taken once at the open)
// goes one road: the destination's checks, the library's writer, one
// reporter. --force asks for the library's conversion of the source as it
// stands, with what it would get wrong as warnings.
#include "conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "aiff/aiff_format.h"
#include "common/cli_common.h"
#include "common/recording_lock.h"
#include "conversion_signals.h"
#include "convert/wave2aiff.h"
#include "sources/conversion_check.h"
#include "sources/conversion_plan.h"
#include "sources/header_reader.h"
#include "sources/source_input.h"

namespace zaiff {
namespace convert {

Outcome Refuse(const std::string& file, const std::string& reason) {
  Fail(file, "refused: " + reason);
  return Outcome::kRefused;
}

Outcome Failed(const std::string& file, const std::string& reason) {
  Fail(file, reason);
  return Outcome::kFailed;
}

namespace {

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
  unsigned transcodeFlags;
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
  request.flags = run->transcodeFlags;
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
    return ConvertOpenSource(input, path, error, flags, WatchTemporaries);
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
                                flags, WatchTemporaries);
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

}  // namespace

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
  // The no-clobber check that counts is the library's last step, which no
  // other writer can slip past.
  const uint32_t flags = options.noClobber && !IsStdio(job.destination) ? kConvertNoClobber : 0;
  TranscodeRun run{source, plan, options.reduce, options.transcodeFlags, {}, {}, 0};
  const bool transcoding = !options.force && Transcodes(plan);
  int error = 0;
  const int32_t result = Write(source, transcoding ? &run : nullptr, destination, flags, &error);
  return Report(job, options, source, transcoding ? &run : nullptr, result, error);
}

}  // namespace convert
}  // namespace zaiff
