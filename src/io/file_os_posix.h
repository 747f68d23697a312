// SPDX-License-Identifier: MIT
// What the POSIX files of this folder share beneath file_os.h.
#ifndef ZAIFF_IO_FILE_OS_POSIX_H
#define ZAIFF_IO_FILE_OS_POSIX_H

#include <sys/types.h>

#include <string>

namespace zaiff {

// open() of a native path with O_CLOEXEC, retried when a signal
// interrupts it; the descriptor, or -1 with errno set.
int OpenNative(const std::string& path, int flags, mode_t mode = 0666);

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_OS_POSIX_H
