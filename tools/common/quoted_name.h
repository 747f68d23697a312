// SPDX-License-Identifier: MIT
// A file name as it is safe to show on a terminal or in a log. A name of
// printable characters is shown as it is; one with a control byte (an
// escape sequence could recolour or rewrite the terminal) or bytes that are
// not UTF-8 is shown in the shell's $'...' form, as ls does: $'a\033[31mb',
// $'caf\351'. The form pastes back into a shell as the same name.
#ifndef ZAIFF_TOOLS_QUOTED_NAME_H
#define ZAIFF_TOOLS_QUOTED_NAME_H

#include <string>

namespace zaiff {

std::string QuotedName(const std::string& name);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_QUOTED_NAME_H
