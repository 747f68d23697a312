// A conversion ended by a signal leaves no temporary file behind.
//
// The library writes a destination it replaces into a new file beside it and
// renames that over the destination at the end: an unnamed file where the
// file system allows (nothing is left whatever happens), otherwise one named
// ".NAME.PID-N.tmp". On SIGINT, SIGTERM, SIGHUP or SIGXFSZ the handler
// removes the latter, for this process's PID, from the directory of the
// conversion under way, and the process then dies of the same signal.
#ifndef ZAIFF_TOOLS_CONVERSION_SIGNALS_H
#define ZAIFF_TOOLS_CONVERSION_SIGNALS_H

#include <string>

namespace zaiff {

// Signals ignored when the tool started (nohup, a shell's background job)
// stay ignored.
void InstallConversionSignals();

// Around each call of the library: the destination path it is given (not
// one written in place, such as standard output).
void WatchDestination(const std::string& destination);
void EndWatch();

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERSION_SIGNALS_H
