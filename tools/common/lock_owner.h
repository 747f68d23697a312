// SPDX-License-Identifier: MIT
// Which process holds the whole-file write lock on a file. A lock on an
// open file description names no process (F_OFD_GETLK and /proc/locks give
// -1), but the kernel lists it in the fdinfo of each descriptor that shares
// the description, and that names the process.
#ifndef ZAIFF_TOOLS_LOCK_OWNER_H
#define ZAIFF_TOOLS_LOCK_OWNER_H

#include <sys/types.h>

namespace zaiff {

// The first process found with a descriptor that holds a write lock on the
// whole of the file (device, inode), or 0 when none can be seen: one of
// another user, whose descriptors this process may not read, is not found.
pid_t WholeFileWriteLockOwner(dev_t device, ino_t inode);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_LOCK_OWNER_H
