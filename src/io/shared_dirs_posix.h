// SPDX-License-Identifier: MIT
// The one check every way the library follows a link, or takes up a file it
// finds at a destination, goes through (shared_dirs_posix.cpp).
#ifndef ZAIFF_IO_SHARED_DIRS_POSIX_H
#define ZAIFF_IO_SHARED_DIRS_POSIX_H

#include <sys/stat.h>

#include <string>

namespace zaiff {

// EACCES, as the kernel answers, when the name path, whose lstat (or, once
// opened, fstat) is entry, is a link, a regular file or a FIFO another user
// may have planted in a shared folder (filefacts/shared_dirs_posix.h);
// 0 when it may be followed or taken up, or the cause when path's
// directory cannot be looked at. Called before a link is read, and before a
// file found at a destination is replaced or written into; never for a file
// the caller just made.
int RefusePlanted(const std::string& path, const struct stat& entry);

}  // namespace zaiff

#endif  // ZAIFF_IO_SHARED_DIRS_POSIX_H
