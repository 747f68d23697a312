// SPDX-License-Identifier: MIT
// The zorvane-aiff commands; each takes its words in main's argv, from its
// own name on (argv[0]; argv[argc] is a null pointer), which getopt_long
// reorders in place, and returns the exit status.
#ifndef ZAIFF_TOOLS_COMMANDS_H
#define ZAIFF_TOOLS_COMMANDS_H

#include "cli_common.h"

namespace zaiff {

// Each command's "usage:" lines: its own usage error and --help show them, and
// the tool's --help and a usage error that names no command show them all.
inline constexpr char kConvertUsage[] =
    "usage: zorvane-aiff convert [-fnq] [-r RATE] [--dither=KIND]\n"
    "                            [--normalize[=DB] | --gain=DB] SRC DST.aiff\n"
    "       zorvane-aiff convert [-fnq] [-r RATE] [-j JOBS] [--dither=KIND]\n"
    "                            [--normalize[=DB] | --gain=DB] -o DIR SRC...\n";
inline constexpr char kInfoUsage[] = "usage: zorvane-aiff info [--json] [--levels] FILE...\n";
inline constexpr char kRecordUsage[] =
    "usage: zorvane-aiff record [-fnq] [-D DEVICE] [-d SECONDS] OUT.aiff\n"
    "       zorvane-aiff record -l\n";
inline constexpr char kRepairUsage[] = "usage: zorvane-aiff repair FILE.aiff...\n";

int RunConvert(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunRepair(int argc, char** argv);
int RunRecord(int argc, char** argv);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_COMMANDS_H
