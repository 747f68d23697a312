// SPDX-License-Identifier: MIT
// Where a write to a POSIX path goes (descriptor_paths_posix.cpp).
#ifndef ZAIFF_IO_DESCRIPTOR_PATHS_POSIX_H
#define ZAIFF_IO_DESCRIPTOR_PATHS_POSIX_H

#include <string>

namespace zaiff {

// Where a write to path goes. *own is set to the descriptor a path names
// when the caller spells it as one of this process's (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, ...), and -1 otherwise; *resolved is then the
// name the symbolic links at the end of path lead to, in a directory
// without links, or path itself when nothing is there or a link leads to
// nothing. Returns 0 or the cause: ELOOP when a link, or a directory
// reached through one, leads to a descriptor's entry (of any process),
// whose file must not be written through a name others can plant, or when
// there are more links than the system follows; EACCES when a link on the
// way, at the end or in a directory a link leads through, is one another
// user may have planted in a shared folder (io/shared_dirs_posix.h), which
// is not followed whatever the system's fs.protected_symlinks says.
int OsResolveDestination(const std::string& path, std::string* resolved, int* own);

// The descriptor of this process that the caller names by its spelling:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/PID/fd/N and /proc/PID/task/TID/fd/N with
// this process's PID. -1 for every other path, one that reaches such a name
// through a symbolic link among them.
int SpelledDescriptor(const std::string& path);

}  // namespace zaiff

#endif  // ZAIFF_IO_DESCRIPTOR_PATHS_POSIX_H
