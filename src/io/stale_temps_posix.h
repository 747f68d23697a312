// SPDX-License-Identifier: MIT
// Clearing away the files ".NAME.PID-N.tmp" (filefacts/temp_name.h) that replacing
// writes of processes killed before their rename left in a directory.
#ifndef ZAIFF_IO_STALE_TEMPS_POSIX_H
#define ZAIFF_IO_STALE_TEMPS_POSIX_H

#include <string>

namespace zaiff {

// Removes from dir every entry named ".NAME.PID-N.tmp" that is a regular
// file owned by the process's effective user and whose PID names no process
// (kill(PID, 0) says ESRCH). A live PID, whoever's, is left alone: it may
// be a new process that was given the number. Each directory is looked
// through once per process; later calls for it return at once. A directory
// that cannot be read is passed over: a leftover costs room, not the write.
void RemoveStaleTemps(const std::string& dir);

}  // namespace zaiff

#endif  // ZAIFF_IO_STALE_TEMPS_POSIX_H
