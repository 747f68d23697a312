// SPDX-License-Identifier: MIT
// Which errors of open(O_TMPFILE) say that the file system or the kernel
// has no unnamed files, so that a named file must stand in for one. The
// library's replacing writes and the tool's copy of a standard input fall
// back on the same errors.
#ifndef ZAIFF_FILEFACTS_UNNAMED_FILE_POSIX_H
#define ZAIFF_FILEFACTS_UNNAMED_FILE_POSIX_H

#include <errno.h>

namespace zaiff {

inline bool UnnamedFilesUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace zaiff

#endif  // ZAIFF_FILEFACTS_UNNAMED_FILE_POSIX_H
