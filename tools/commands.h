// SPDX-License-Identifier: MIT
// The zorvane-aiff commands; each takes the arguments after its name and
// returns the exit status.
#ifndef ZAIFF_TOOLS_COMMANDS_H
#define ZAIFF_TOOLS_COMMANDS_H

#include "cli_common.h"

namespace zaiff {

int RunConvert(const Args& args);
int RunInfo(const Args& args);
int RunRepair(const Args& args);
int RunRecord(const Args& args);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_COMMANDS_H
