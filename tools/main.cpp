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

constexpr char kUsage[] =
    "usage: zorvane-aiff convert [-fnq] SRC.wav DST.aiff\n"
    "       zorvane-aiff convert [-fnq] [-j JOBS] -o DIR SRC.wav...\n"
    "       zorvane-aiff info [--json] FILE...\n"
    "       zorvane-aiff record [-fnq] [-D DEVICE] [-d SECONDS] OUT.aiff\n"
    "       zorvane-aiff record -l\n"
    "       zorvane-aiff repair FILE.aiff...\n"
    "       zorvane-aiff --help | --version\n";

constexpr char kHelp[] =
    "\n"
    "convert  turns 8-bit mono PCM WAV files into AIFF, refusing a source the\n"
    "         result would not represent\n"
    "info     shows the header of WAV and AIFF files, and whether one is an\n"
    "         unfinished recording\n"
    "record   records from an ALSA capture device until Ctrl-C or N seconds\n"
    "repair   finishes a recording that was cut short, keeping its whole seconds\n"
    "\n"
    "\"zorvane-aiff COMMAND --help\" shows a command's options and examples.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

int UsageError(const char* reason, const char* what) {
  std::fprintf(stderr, "zorvane-aiff: %s%s\n", reason, what);
  std::fputs(kUsage, stderr);
  return zaiff::kExitUsage;
}

void PrintHelp() {
  std::fputs(kUsage, stdout);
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
