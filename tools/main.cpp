// SPDX-License-Identifier: MIT
// zorvane-aiff: the command-line face of the ZorvaneAIFF library.
#include <cstdio>
#include <string>
#include <utility>

#include "common/commands.h"
#include "common/quoted_name.h"

#ifndef ZAIFF_VERSION
#error "ZAIFF_VERSION must come from the build"
#endif

namespace {

// Every command's own usage lines, lined up under the first "usage: ".
std::string Usage() {
  constexpr size_t kIndent = sizeof "usage: " - 1;
  std::string usage;
  for (const char* lines :
       {zaiff::kConvertUsage, zaiff::kInfoUsage, zaiff::kRecordUsage, zaiff::kRepairUsage}) {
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

int UsageError(const char* reason, const char* what) {
  zaiff::FailText(std::string(reason) + what);
  std::fputs(Usage().c_str(), stderr);
  return zaiff::kExitUsage;
}

void PrintHelp() {
  std::fputs(Usage().c_str(), stdout);
  std::fputs(kHelp, stdout);
}

// The command's status, or -1 when there is no such command.
int Dispatch(const std::string& command, zaiff::Args args) {
  using namespace zaiff;
  if (command == "convert") return RunConvert(std::move(args));
  if (command == "info") return RunInfo(args);
  if (command == "repair") return RunRepair(args);
  if (command == "record") return RunRecord(args);
  return -1;
}

int Run(int argc, char** argv) {
  using namespace zaiff;
  if (argc < 2) return UsageError("no command given", "");
  const std::string command = argv[1];
  Args args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || (command == "help" && args.empty())) {
    PrintHelp();
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("zorvane-aiff %s\n", ZAIFF_VERSION);
    return kExitOk;
  }
  // "help COMMAND" is "COMMAND --help".
  const bool help = command == "help";
  const int status = help ? Dispatch(args[0], Args{"--help"}) : Dispatch(command, std::move(args));
  if (status >= 0) return status;
  const std::string& unknown = help ? args[0] : command;
  const std::string shown = QuotedName(unknown);
  if (unknown[0] == '-') return UsageError("unknown option ", shown.c_str());
  return UsageError("unknown command ", (shown == unknown ? "\"" + shown + "\"" : shown).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return zaiff::FinishStdout(Run(argc, argv));
}
