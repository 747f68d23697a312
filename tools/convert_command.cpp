// zorvane-aiff convert: the library's Wave2Aiff, for the sources whose
// result represents them. The header of each source is read first; a source
// the conversion would misrepresent is refused with every reason why, unless
// --force asks for the library's conversion as it is. The conversion itself
// is always the library's, unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "commands.h"
#include "conversion_check.h"
#include "conversion_signals.h"
#include "format_facts.h"
#include "header_reader.h"
#include "options.h"
#include "recording_lock.h"
#include "source_input.h"

namespace zaiff {
namespace {

// Takes each source through one fixed path: RunConvert parses the options and checks the
// directory, a Job pairs source and destination, and ConvertOne checks the destination, opens the
// source, judges its header and calls Wave2Aiff. A step that stops a conversion prints its message
// at once and returns an Outcome, so the callers only count. A Tally turns the outcomes into the
// summary, the hint at --force and the exit status. Sources are converted one after another, and
// one that is refused or fails does not stop the next.
constexpr char kUsage[] =
    "usage: zorvane-aiff convert [-fnq] SRC.wav DST.aiff\n"
    "       zorvane-aiff convert [-fnq] -o DIR SRC.wav...\n";

constexpr char kHelp[] =
    "\n"
    "Converts WAV files of 8-bit mono PCM at 11025, 22050 or 44100 Hz, with the\n"
    "plain 44-byte header, into AIFF files, through the library's Wave2Aiff.\n"
    "A source whose AIFF would not represent it (another format, sample size,\n"
    "channel count or rate, a longer header, a data size that disagrees with the\n"
    "file) is refused, one line per reason, and its destination left alone.\n"
    "\"-\" as SRC reads standard input, as DST writes standard output.\n"
    "\n"
    "Options:\n"
    "  -o, --output=DIR    write each SRC to DIR, as its name with the extension\n"
    "                      replaced by .aiff\n"
    "  -f, --force         convert refused sources too, exactly as the library\n"
    "                      does, with the reasons as warnings; and write to\n"
    "                      standard output when it is a terminal\n"
    "  -n, --no-clobber    refuse a destination that exists\n"
    "  -q, --quiet         no warnings and no summary; errors are still printed\n"
    "  -h, --help          show this help\n"
    "\n"
    "Examples:\n"
    "  zorvane-aiff convert take.wav take.aiff\n"
    "  zorvane-aiff convert -n -o aiff/ *.wav\n"
    "  sox voice.flac -r 11025 -c 1 -b 8 -e unsigned -t wav - | zorvane-aiff convert - voice.aiff\n"
    "  zorvane-aiff convert take.wav - > take.aiff\n"
    "\n"
    "Exit status: 0 when every source was converted; 1 when one was refused or\n"
    "failed (the others are still converted, and a summary line counts them);\n"
    "2 on a usage error.\n";

// Each long option returns the letter of its short form, so HandleOption needs one case for both.
const struct option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"force", no_argument, nullptr, 'f'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const CommandSpec kSpec = {"convert", kUsage, kHelp, "o:fnq", kLongOptions};

struct Options {
  std::string directory;
  bool haveDirectory = false;
  bool force = false;
  bool noClobber = false;
};

struct Job {
  std::string source;
  std::string destination;
};

// kUnfaithful: refused for what the conversion would make of the source,
// which --force overrides; kRefused: for anything else.
enum class Outcome { kConverted, kUnfaithful, kRefused, kFailed };

Outcome Refuse(const std::string& file, const std::string& reason) {
  Fail(file, "refused: " + reason);
  return Outcome::kRefused;
}

Outcome Failed(const std::string& file, const std::string& reason) {
  Fail(file, reason);
  return Outcome::kFailed;
}

// Compares device and inode, so one file is recognised through another spelling, a symbolic link
// or a hard link. When either name cannot be looked up the answer is false, which lets a
// destination that does not exist yet pass.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Why the destination is not to be written, or "" when it may be.
std::string DestinationRefusal(const Job& job, const Options& options) {
  // Standard output has no name to look up, so only the terminal test applies to it, and the tests
  // for existence, lock and source are passed over.
  if (IsStdio(job.destination)) {
    if (isatty(STDOUT_FILENO) == 1 && !options.force) {
      return "is a terminal; redirect it to a file or a pipe (or give --force)";
    }
    return "";
  }
  struct stat st;
  // lstat does not follow links, so with --no-clobber a symbolic link counts as existing even when
  // its target does not.
  const bool exists = lstat(job.destination.c_str(), &st) == 0;
  if (exists && options.noClobber) return "exists; not overwritten (--no-clobber)";
  const LockHolder holder = exists ? RecordingLockOn(job.destination) : LockHolder{};
  if (holder.locked) return "is " + BeingRecorded(holder) + "; not replaced";
  // Converting take.wav onto itself would have the library write over the file it reads. --force
  // does not lift this refusal, nor the two above it.
  if (!IsStdio(job.source) && SameFile(job.source, job.destination)) {
    return "is the source file; not overwritten";
  }
  return "";
}

// The library's failure, told by the errno it left.
Outcome LibraryFailure(const Job& job, const Source& source, int32_t result, int error) {
  const std::string destination = ShownName(job.destination, true);
  switch (result) {
    case AIFF_ERR_SOURCE: {
      uint64_t at = 0;
      // Only for EIO is the failing byte looked for; when none is found, the general message below
      // is used.
      if (error == EIO && FindUnreadableByte(source.libraryPath(), &at)) {
        return Failed(source.shown(),
                      ErrorText(error) + " while reading the source at byte " + std::to_string(at));
      }
      return Failed(source.shown(), "cannot read: " + LibraryError(error, "read failed"));
    }
    case AIFF_ERR_DEST:
      return Failed(destination, "cannot write: " + LibraryError(error, "write failed"));
    case AIFF_ERR_BUSY:
      return Failed(destination, "is being recorded; not replaced");
    default:
      return Failed(source.shown(), "conversion failed with result " + std::to_string(result));
  }
}

// The order of steps matters. The destination is judged before the source is opened, so nothing is
// taken from standard input for a destination that is refused. The header is judged before
// Wave2Aiff is called, so a refused source leaves its destination alone.
Outcome ConvertOne(const Job& job, const Options& options) {
  const std::string destinationShown = ShownName(job.destination, true);
  std::basic_string<AIFFWChar> destination;
  // Wave2Aiff takes a path, so standard output is given to it by its device name.
  const std::string libraryDestination = IsStdio(job.destination) ? "/dev/stdout" : job.destination;
  if (!Utf8ToUtf16(libraryDestination, &destination)) {
    return Failed(destinationShown, "path is not valid UTF-8");
  }
  const std::string refusal = DestinationRefusal(job, options);
  if (!refusal.empty()) return Refuse(destinationShown, refusal);

  Source source;
  // A stream longer than any AIFF header can count is refused without keeping all of it.
  const uint64_t keepLimit = options.force ? 0 : kCanonicalWaveHeaderBytes + kMaxAiffSampleBytes;
  if (!source.Open(job.source, SourceUse::kConvert, keepLimit)) {
    return Failed(source.shown(), source.failure());
  }
  std::basic_string<AIFFWChar> sourcePath;
  if (!Utf8ToUtf16(source.libraryPath(), &sourcePath)) {
    return Failed(source.shown(), "path is not valid UTF-8");
  }
  // A source too short for the header fails even with --force, which overrides only what
  // ConversionFaults finds.
  if (source.length() < kCanonicalWaveHeaderBytes) {
    return Failed(source.shown(), std::to_string(source.length()) +
                                      " bytes, shorter than a WAV header (" +
                                      std::to_string(kCanonicalWaveHeaderBytes) + ")");
  }
  const HeaderInfo header =
      ReadHeader(source.start().data(), source.start().size(), source.length());
  const std::vector<std::string> faults = ConversionFaults(header, source.overLimit());
  if (!faults.empty() && !options.force) {
    // Each fault gets its own line, but the source counts once: the kRefused from each Refuse is
    // dropped and a single kUnfaithful returned. Three faults print three lines and add 1 to the
    // refused.
    for (const std::string& fault : faults) Refuse(source.shown(), fault);
    return Outcome::kUnfaithful;
  }
  for (const std::string& fault : faults) Warn(source.shown(), fault);

  if (!IsStdio(job.destination)) WatchDestination(job.destination);
  // Cleared so that an errno left by an earlier step is not told as the library's reason.
  errno = 0;
  const int32_t result = Wave2Aiff(sourcePath.c_str(), destination.c_str());
  // Saved before EndWatch, whose own calls could change errno.
  const int error = errno;
  EndWatch();
  if (result == AIFF_OK) return Outcome::kConverted;
  return LibraryFailure(job, source, result, error);
}

// SRC.wav -> DIR/SRC.aiff: the last extension of the name is replaced.
std::string OutputPath(const std::string& directory, const std::string& source) {
  // With DIR "out", "in/take.1.wav" gives "out/take.1.aiff". The dot is looked for after the last
  // slash, so "in.d/take" gives "out/take.aiff", and a dot in first place is kept: ".wav" gives
  // "out/.wav.aiff".
  const size_t slash = source.find_last_of('/');
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  const bool needsSlash = !directory.empty() && directory.back() != '/';
  return directory + (needsSlash ? "/" : "") + name + ".aiff";
}

struct Tally {
  unsigned converted = 0, refused = 0, failed = 0;
  bool forceWouldHelp = false;

  void Add(Outcome outcome) {
    if (outcome == Outcome::kConverted) ++converted;
    if (outcome == Outcome::kUnfaithful || outcome == Outcome::kRefused) ++refused;
    if (outcome == Outcome::kFailed) ++failed;
    // Such a source is counted as refused above and also noted here, since --force would have it
    // converted; a kRefused one does not raise the hint.
    if (outcome == Outcome::kUnfaithful) forceWouldHelp = true;
  }
};

Tally ConvertInto(const std::string& directory, const Args& sources, const Options& options) {
  Tally tally;
  std::map<std::string, std::string> outputs;  // destination -> the source it came from
  for (const std::string& source : sources) {
    // OutputPath would turn "-" into "out/-.aiff", so standard input is refused here and the batch
    // goes on.
    if (IsStdio(source)) {
      tally.Add(Refuse(ShownName(source, false), "has no name to give its output in " + directory));
      continue;
    }
    const Job job{source, OutputPath(directory, source)};
    // The name is claimed before the conversion, whatever comes of it. Of a/take.wav and
    // b/take.wav the second finds out/take.aiff in the map and is refused, where it could
    // otherwise replace the first one's result. Names are compared as spelled.
    const auto [it, fresh] = outputs.emplace(job.destination, source);
    if (!fresh) {
      tally.Add(Refuse(source, job.destination + " is already the output of " + it->second));
      continue;
    }
    tally.Add(ConvertOne(job, options));
  }
  return tally;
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
    case 'n':
      options->noClobber = true;
      return 0;
    case 'q':
      SetQuiet(true);
      return 0;
    default:
      return CommandUsageError(kSpec, "unknown option");
  }
}

}  // namespace

int RunConvert(const Args& args) {
  Options options;
  const ParsedCommand parsed = ParseCommand(kSpec, args, [&](int option, const char* argument) {
    return HandleOption(&options, option, argument);
  });
  if (parsed.status >= 0) return parsed.status;
  const Args& files = parsed.operands;
  if (options.haveDirectory && files.empty()) return CommandUsageError(kSpec, "no source files");
  if (!options.haveDirectory && files.size() != 2) {
    return CommandUsageError(kSpec, "give SRC.wav DST.aiff, or -o DIR and the sources");
  }
  if (options.haveDirectory) {
    struct stat st;
    // Checked before any conversion, so a bad directory is told once and not for each source.
    if (stat(options.directory.c_str(), &st) != 0) {
      return Fail(options.directory, ErrorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(options.directory, "not a directory");
  }

  // Comes after the checks, so that a command that ends above does not reach it, and before the
  // first conversion.
  InstallConversionSignals();
  Tally tally;
  if (options.haveDirectory) {
    tally = ConvertInto(options.directory, files, options);
  } else {
    tally.Add(ConvertOne(Job{files[0], files[1]}, options));
  }
  const bool allConverted = tally.refused == 0 && tally.failed == 0;
  if (tally.forceWouldHelp && !Quiet()) {
    std::fprintf(stderr, "zorvane-aiff: --force converts a refused source as the library does\n");
  }
  // A batch of one source gets no summary line.
  if (files.size() > 1 && options.haveDirectory && (!Quiet() || !allConverted)) {
    std::fprintf(stderr, "zorvane-aiff: %u converted, %u refused, %u failed\n", tally.converted,
                 tally.refused, tally.failed);
  }
  // One refused or failed source is enough for kExitFailure, however many were converted.
  return allConverted ? kExitOk : kExitFailure;
}

}  // namespace zaiff
