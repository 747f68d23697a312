// SPDX-License-Identifier: MIT
// Command-line parsing for the tool's commands, through getopt_long: long
// options with "=VALUE" or a separate value, bundled short options, "--" to
// end the options, and operands anywhere among them.
#ifndef ZAIFF_TOOLS_OPTIONS_H
#define ZAIFF_TOOLS_OPTIONS_H

#include <getopt.h>

#include <functional>
#include <string>

#include "cli_common.h"  // Args

namespace zaiff {

struct CommandSpec {
  const char* name;
  const char* usage;  // the "usage:" lines, each ending in a newline
  const char* help;   // what follows the usage in --help: options, examples, exit status
  const char* shortOptions;
  const struct option* longOptions;  // ends with a zero entry
};

// Called once per option in the order given, with getopt's value for it and
// its argument (nullptr when it takes none). Returns 0 to go on, or an exit
// status (a usage error already reported) to stop.
using OptionHandler = std::function<int(int option, const char* argument)>;

struct ParsedCommand {
  int status = -1;  // -1: go on and run the command; otherwise exit with it
  Args operands;    // in the command's argv, which getopt_long reorders
};

// Parses a command's words in main's argv: argv[0] is the command's name,
// argv[argc] a null pointer. "-h" and "--help" print the command's usage
// and help on stdout and end with status 0; an unknown option, or one
// without its value, prints the usage on stderr with the reason and ends
// with status 2.
ParsedCommand ParseCommand(const CommandSpec& syntax, int argc, char** argv,
                           const OptionHandler& handler);

// "zorvane-aiff: COMMAND: reason", then the command's usage, on stderr;
// returns the usage error's exit status.
int CommandUsageError(const CommandSpec& syntax, const std::string& reason);

void PrintCommandHelp(const CommandSpec& syntax);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_OPTIONS_H
