// SPDX-License-Identifier: MIT
// zorvane-aiff: the command-line face of the ZorvaneAIFF library.
#include <cstdio>
#include <string>

#include "common/commands.h"
#include "common/quoted_name.h"

#ifndef ZAIFF_VERSION
#error "ZAIFF_VERSION must come from the build"
#endif

namespace {

// Every command's own usage lines, lined up under the first "usage: ".
std::string Usage() {
  // Seven: sizeof counts the literal's terminating NUL, which the subtraction takes off again.
  constexpr size_t kIndent = sizeof "usage: " - 1;
  std::string usage;
  for (const char* lines :
       {zaiff::kConvertUsage, zaiff::kInfoUsage, zaiff::kRecordUsage, zaiff::kRepairUsage}) {
    // The first command keeps its "usage: "; each later one has its first seven characters skipped
    // and seven spaces put in their place. A usage string must therefore be at least that long, or
    // the pointer runs past its end.
    usage += usage.empty() ? std::string(lines) : std::string(kIndent, ' ') + (lines + kIndent);
  }
  return usage + std::string(kIndent, ' ') + "zorvane-aiff --help | --version\n";
}

constexpr char kHelp[] =
    "\n"
    "convert  turns sound files of any kind (WAV, AIFF, FLAC, Ogg, MP3, ...) into\n"
    "         8-bit mono AIFF, decoding, mixing, resampling and dithering them\n"
    "         where they are not already that; refuses a file with no sound\n"
    "info     shows what a sound file holds: a WAV or AIFF file's header field by\n"
    "         field, the format of any other, what convert would do with it, and\n"
    "         whether one is an unfinished recording\n"
    "record   records from an ALSA capture device until Ctrl-C or N seconds\n"
    "repair   finishes a recording that was cut short, keeping its whole seconds\n"
    "\n"
    "\"zorvane-aiff COMMAND --help\" shows a command's options and examples.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// Returns the exit status, so a caller can report and return in one statement. The two parts are
// joined as they are: reason brings its own trailing space.
int UsageError(const char* reason, const char* what) {
  zaiff::FailText(std::string(reason) + what);
  std::fputs(Usage().c_str(), stderr);
  return zaiff::kExitUsage;
}

void PrintHelp() {
  std::fputs(Usage().c_str(), stdout);
  std::fputs(kHelp, stdout);
}

// The command's status, or -1 when there is no such command. argv[0] is
// the command's name.
int Dispatch(const std::string& command, int argc, char** argv) {
  using namespace zaiff;
  if (command == "convert") return RunConvert(argc, argv);
  if (command == "info") return RunInfo(argc, argv);
  if (command == "repair") return RunRepair(argc, argv);
  if (command == "record") return RunRecord(argc, argv);
  // Run takes a negative value as "no such command", so a command's own status must be zero or
  // more.
  return -1;
}

int Run(int argc, char** argv) {
  using namespace zaiff;
  if (argc < 2) return UsageError("no command given", "");
  const std::string command = argv[1];
  // A bare "help" ends here, so past this point "help" implies argc >= 3 and argv[2] is there to
  // read.
  if (command == "--help" || command == "-h" || (command == "help" && argc == 2)) {
    PrintHelp();
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("zorvane-aiff %s\n", ZAIFF_VERSION);
    return kExitOk;
  }
  // "help COMMAND" is "COMMAND --help".
  const bool help = command == "help";
  // An array, not a literal, because argv's elements point to writable char.
  char helpOption[] = "--help";
  char* helpWords[] = {help ? argv[2] : nullptr, helpOption, nullptr};
  // Dropping the program's name makes the command argv[0]: "zorvane-aiff info a.wav" (argc 3)
  // arrives as {"info", "a.wav"} with argc 2.
  const int status = help ? Dispatch(argv[2], 2, helpWords) : Dispatch(command, argc - 1, argv + 1);
  if (status >= 0) return status;
  const std::string unknown = help ? argv[2] : command;
  const std::string shown = QuotedName(unknown);
  // An empty name is fine here: its [0] is the NUL, so it goes on to the unknown command message.
  if (unknown[0] == '-') return UsageError("unknown option ", shown.c_str());
  // A name that QuotedName leaves unchanged gets plain double quotes; one it changed is shown as
  // returned. The temporary string outlives the call that reads its c_str().
  return UsageError("unknown command ", (shown == unknown ? "\"" + shown + "\"" : shown).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return zaiff::FinishStdout(Run(argc, argv));
}
