// SPDX-License-Identifier: MIT
// A conversion ended by a signal leaves no temporary file behind.
//
// The library writes a destination it replaces into a new file beside it and
// renames that over the destination at the end: an unnamed file where the
// file system allows (nothing is left whatever happens), otherwise one named
// ".NAME.PID-N.tmp", and it tells its caller before any file gets such a
// name. From the first time it does, on any signal sent to end the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM and the others whose
// default is to terminate) the handler removes every such file of this
// process's PID from the directories it was told of, and the process then
// dies of the same signal. The PID is this live process's own, so any file
// with it is one of ours. The other converting threads are stopped first, so
// that none makes or renames a temporary file while the handler looks. A
// run that never names a temporary file, as most do, installs no handler:
// the signal's own default leaves nothing behind then.
#ifndef ZAIFF_TOOLS_CONVERSION_SIGNALS_H
#define ZAIFF_TOOLS_CONVERSION_SIGNALS_H

namespace zaiff {

// Before the first conversion: SIGXFSZ is ignored from then on, so that a
// write past the file size limit fails with EFBIG instead of killing the
// process.
void PrepareConversionSignals();

// The library's watch (filefacts/temp_name.h), called on the converting
// thread before a temporary name is made in directory: the handlers are
// installed at the first call (until then a signal that ends the process
// has nothing to remove: an unnamed file goes with the process), and the
// directory is watched from then on, the calling thread being one the
// handler stops before it looks. Signals ignored when the tool started
// (nohup, a shell's background job) stay ignored. Safe from several
// threads at once; a directory a thread has watched already costs it
// nothing.
void WatchTemporaries(const char* directory);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CONVERSION_SIGNALS_H
