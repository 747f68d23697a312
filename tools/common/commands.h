// SPDX-License-Identifier: MIT
// The zorvane-aiff commands; each takes the arguments after its name and
// returns the exit status.
#ifndef ZAIFF_TOOLS_COMMANDS_H
#define ZAIFF_TOOLS_COMMANDS_H

#include "cli_common.h"

namespace zaiff {

// convert takes its arguments over: a batch may name many thousands.
int RunConvert(Args args);
int RunInfo(const Args& args);
int RunRepair(const Args& args);
int RunRecord(const Args& args);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_COMMANDS_H
