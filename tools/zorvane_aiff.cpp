// zorvane-aiff: the command-line face of the ZorvaneAIFF library.
#include <cstdio>

#include "commands.h"

#ifndef ZAIFF_VERSION
#error "ZAIFF_VERSION must come from the build"
#endif

int main(int argc, char** argv) {
  using namespace zaiff;
  // Must come first: argv[1] and argv + 2 below are only valid once argc is at least 2.
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  const Args args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(true);
    return kExitOk;
  }
  if (command == "--version" || command == "-V") {
    std::printf("zorvane-aiff %s\n", ZAIFF_VERSION);
    return kExitOk;
  }
  // Runs before dispatch, so a help flag wins anywhere, even as another option's value or after an
  // unknown command: "bogus -h" exits with kExitOk.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      PrintUsage(true);
      return kExitOk;
    }
  }
  // The handler's return value becomes the process exit status.
  if (command == "convert") return RunConvert(args);
  if (command == "info") return RunInfo(args);
  if (command == "repair") return RunRepair(args);
  if (command == "record") return RunRecord(args);
  return UsageError("unknown command \"" + command + "\"");
}
