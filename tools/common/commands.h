// SPDX-License-Identifier: MIT
// The zorvane-aiff commands; each takes the arguments after its name and
// returns the exit status.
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

// convert takes its arguments over: a batch may name many thousands.
int RunConvert(Args args);
int RunInfo(const Args& args);
int RunRepair(const Args& args);
int RunRecord(const Args& args);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_COMMANDS_H
