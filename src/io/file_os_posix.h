// SPDX-License-Identifier: MIT
// What the POSIX files of this folder share beneath file_os.h.
#ifndef ZAIFF_IO_FILE_OS_POSIX_H
#define ZAIFF_IO_FILE_OS_POSIX_H

#include <sys/types.h>

#include <string>

namespace zaiff {

// The cause a system call that just failed left in errno, as a value: read
// at once, before anything else can change errno. EIO should a call have
// failed without saying why.
int Failure();

// open() of a native path with O_CLOEXEC, retried when a signal
// interrupts it; the descriptor, or -1 (take the cause with Failure()).
int OpenNative(const std::string& path, int flags, mode_t mode = 0666);

}  // namespace zaiff

#endif  // ZAIFF_IO_FILE_OS_POSIX_H
