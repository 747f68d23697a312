// SPDX-License-Identifier: MIT
// zorvane-aiff convert: its options, and the command that hands a single
// source to one conversion (conversion.h) or a batch to the batch's
// planning and threads (batch.h).
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aiff/aiff_format.h"
#include "batch.h"
#include "common/commands.h"
#include "common/options.h"
#include "common/quoted_name.h"
#include "conversion.h"
#include "conversion_signals.h"
#include "sources/conversion_plan.h"
#include "thread_pool.h"

namespace zaiff {
namespace {

using convert::ConvertInto;
using convert::ConvertOne;
using convert::Job;
using convert::kMaxJobs;
using convert::Options;
using convert::Tally;

// Turns the command line into one Options value and runs the conversions it asks for. ParseCommand
// hands each option to HandleOption, which stores it, through a Parse function where the value
// needs checking, and returns 0 or the status of a usage error. Checks that involve several
// options or the operands wait until parsing is over, since options may come in any order. Only
// then does RunConvert prepare the process and call ConvertInto or ConvertOne, whose outcomes
// gather in a Tally that decides the notes and the exit status.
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

// The last field is what HandleOption switches on; D, d, g and N belong to options that have no
// short form. With getopt's optional_argument the level of --normalize must be joined by "=":
// after "--normalize 3" the argument is null and 3 is an operand.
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

// Takes a decimal number from 1 on and caps it at kMaxJobs, so 1000 gives 256 and is no error.
// Zero is refused, which leaves 0 in Options::jobs free to mean that -j was not given, as
// RunConvert reads it.
bool ParseJobs(const char* text, unsigned* jobs) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  // No digits leave end at text, and trailing characters, as in "4x", leave it short of the
  // terminator. strtoul wraps "-1" to the largest unsigned long, which the cap would turn into 256
  // jobs, hence the test for a minus sign.
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || value == 0) return false;
  *jobs = value > kMaxJobs ? kMaxJobs : static_cast<unsigned>(value);
  return true;
}

// Compares the text with each rate's decimal spelling, not its value, so "22050" is taken while
// "022050" and "22050.0" are usage errors.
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
  // The comparisons also refuse what strtod accepts but no range holds: "nan" compares false with
  // both bounds, and "inf" lies above the highest. An overflow such as 1e999 shows in errno, which
  // is why it was cleared.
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
  // kKept stands for no level chosen yet. Each path below sets another level, so a second --gain
  // or --normalize is refused whichever of the two came first.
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
  // Both 3 and -3 become -3 here, the form in which decibels holds a peak below full scale. This
  // runs after a failed parse too, but the status returned is then the error's.
  reduce->decibels = -std::fabs(reduce->decibels);
  return status;
}

// Apart from -o and the two level options, an option may be repeated and the last one counts:
// --no-dither --dither=shaped gives shaped.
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
      // Set for each dither and level option, even for --dither=tpdf, which asks for the default,
      // so that RunConvert can tell that one was given and refuse it beside --force.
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

int RunConvert(int argc, char** argv) {
  Options options;
  const ParsedCommand parsed = ParseCommand(
      kSpec, argc, argv,
      [&](int option, const char* argument) { return HandleOption(&options, option, argument); });
  // A status of 0 or above means that parsing settled the command's result; a negative one lets it
  // go on.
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
    // stat follows links, so a symbolic link to a directory will do. A missing directory is not
    // created: it ends the command before any source is converted.
    if (stat(options.directory.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return FailText("output directory " + QuotedName(options.directory) + " does not exist");
      }
      return Fail(options.directory, ErrorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(options.directory, "not a directory");
  }

  if (Quiet()) SilenceLibraries();
  // What a signal does is set for the whole process, so this is done once, before ConvertInto runs
  // conversions on its threads.
  PrepareConversionSignals();
  Tally tally;
  if (options.haveDirectory) {
    tally = ConvertInto(options.directory, files, options);
  } else {
    tally.Add(ConvertOne(Job{files[0], files[1]}, options));
  }
  // Skipped sources do not count against the status: with -n, a batch whose destinations all exist
  // ends with kExitOk.
  const bool allConverted = tally.refused == 0 && tally.failed == 0;
  if (tally.forceWouldHelp) NoteText("--force converts a refused source as the library does");
  // -q prints errors only: the summary is a note, even after a refusal.
  if (files.size() > 1 && options.haveDirectory) {
    // Shown with -n even when the count is 0, while warnings are mentioned only when there are
    // some. With -n, 5 converted and 2 skipped, the line reads "5 converted, 2 skipped, 0 refused,
    // 0 failed".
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
