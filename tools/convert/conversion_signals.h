// SPDX-License-Identifier: MIT
// A conversion ended by a signal leaves no temporary file behind.
//
// The library writes a destination it replaces into a new file beside it and
// renames that over the destination at the end: an unnamed file where the
// file system allows (nothing is left whatever happens), otherwise one named
// ".NAME.PID-N.tmp". On any signal sent to end the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM and the others whose default is to
// terminate) the handler removes every such file of this process's PID from the directories the
// conversions write into, and the process then dies of the same signal. The
// PID is this live process's own, so any file with it is one of ours. The
// other converting threads are stopped first, so that none makes or renames
// a temporary file while the handler looks.
#ifndef ZAIFF_TOOLS_CONVERSION_SIGNALS_H
#define ZAIFF_TOOLS_CONVERSION_SIGNALS_H

#include <sys/stat.h>

#include <string>

namespace zaiff {

// Signals ignored when the tool started (nohup, a shell's background job)
// stay ignored. SIGXFSZ is ignored from then on: a write past the file size
// limit fails with EFBIG instead of killing the process.
void InstallConversionSignals();

// Before the library is given a destination path (not one written in place,
// such as standard output): the directory its temporary file will be in is
// watched from then on, and the calling thread is one the handler stops
// before it looks. found is what lstat says is at the path, nullptr when
// nothing is. Safe from several threads at once; a directory a thread has
// watched already costs it nothing.
void WatchDestination(const std::string& destination, const struct stat* found);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERSION_SIGNALS_H
