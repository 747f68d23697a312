// SPDX-License-Identifier: MIT
// The steps the floor programs share: the AIFF header made from a canonical
// WAV header, the sign flip, and an unnamed file in the destination's folder
// given its name once it is whole. Only the C library is used, so the
// programs start as fast as a program can: they are what run.sh measures the
// converter against, not a second converter.
#ifndef ZAIFF_BENCH_FLOOR_STEPS_H
#define ZAIFF_BENCH_FLOOR_STEPS_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

#include "aiff/aiff_format.h"

namespace floor_steps {

inline uint32_t LE32(const unsigned char* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The 54 bytes that open the AIFF file made of a source whose first 44 bytes
// are wave: the data size and the rate are taken from it, as the converter
// takes them.
inline void AIFFHeaderFor(const unsigned char* wave, unsigned char* out) {
  const uint32_t dataSize = LE32(wave + zaiff::kWaveDataSizeOffset);
  zaiff::AIFFWriteHeader(out, dataSize, dataSize, 8, LE32(wave + zaiff::kWaveRateOffset));
}

// Prints "what: name: the error" and returns -1, for a caller's early return.
inline int Fail(const char* what, const char* name) {
  fprintf(stderr, "%s: %s: %s\n", what, name, strerror(errno));
  return -1;
}

// An unnamed file in the folder dir (relative to dirFd), to be named by
// Link when whole.
inline int OpenUnnamed(int dirFd, const char* dir) {
  return openat(dirFd, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// Names fd name in dirFd (fails if name exists), straight from the descriptor where the kernel
// allows it (Linux 6.10 on), through /proc where it does not.
inline int Link(int fd, int dirFd, const char* name) {
  if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW);
}

// Writes count bytes from data, on through short writes.
inline int WriteAll(int fd, const unsigned char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace floor_steps

#endif  // ZAIFF_BENCH_FLOOR_STEPS_H
