// SPDX-License-Identifier: MIT
// The floor for one file: the least a safe conversion of one canonical WAV
// file must do. It reads the source in blocks of 256 KiB, flips every sample's
// top bit on its way into the output block, writes whole blocks into an
// unnamed file in the destination's folder and names it when it is whole.
// With -r it first sets aside the file's whole length (fallocate). Its
// output is byte for byte the converter's, so run.sh checks both alike.
//
//   zaiff_floor_convert [-r] SRC.wav DST.aiff
#include <getopt.h>
#include <libgen.h>
#include <limits.h>
#include <sys/stat.h>

#include "floor_steps.h"

namespace {

using zaiff::kAIFFHeaderBytes;
using zaiff::kWaveHeaderBytes;

// Both blocks stay in a core's second-level cache between the kernel's copy
// and the flip: 256 MiB took a tenth less time than with blocks of 1 MiB.
constexpr size_t kBlock = 256 << 10;
alignas(4096) unsigned char inBlock[kBlock];
alignas(4096) unsigned char outBlock[kBlock];

ssize_t ReadBlock(int fd) {
  ssize_t n;
  do n = read(fd, inBlock, kBlock);
  while (n < 0 && errno == EINTR);
  return n;
}

// Copies the samples of in into out, from the header on. Both are read and
// written in whole blocks from offset 0, so their pages line up with the
// page cache's.
int Pass(int in, int out, const char* src) {
  ssize_t n = ReadBlock(in);
  if (n < 0) return floor_steps::Fail("read", src);
  if (static_cast<size_t>(n) < kWaveHeaderBytes) {
    fprintf(stderr, "%s: shorter than a WAV header\n", src);
    return -1;
  }
  floor_steps::AIFFHeaderFor(inBlock, outBlock);
  size_t fill = kAIFFHeaderBytes;
  size_t at = kWaveHeaderBytes;
  while (n > 0) {
    size_t left = static_cast<size_t>(n) - at;
    while (left > 0) {
      const size_t k = left < kBlock - fill ? left : kBlock - fill;
      zaiff::FlipSignBitsInto(outBlock + fill, inBlock + at, k);
      fill += k;
      at += k;
      left -= k;
      if (fill == kBlock) {
        if (floor_steps::WriteAll(out, outBlock, kBlock) != 0)
          return floor_steps::Fail("write", src);
        fill = 0;
      }
    }
    n = ReadBlock(in);
    if (n < 0) return floor_steps::Fail("read", src);
    at = 0;
  }
  if (fill > 0 && floor_steps::WriteAll(out, outBlock, fill) != 0) {
    return floor_steps::Fail("write", src);
  }
  return 0;
}

int Reserve(int in, int out, const char* src) {
  struct stat st;
  if (fstat(in, &st) != 0) return floor_steps::Fail("fstat", src);
  const off_t length = st.st_size - static_cast<off_t>(kWaveHeaderBytes - kAIFFHeaderBytes);
  if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, length) != 0)
    return floor_steps::Fail("fallocate", src);
  return 0;
}

int Convert(const char* src, const char* dst, bool reserve) {
  char folder[PATH_MAX];
  if (snprintf(folder, sizeof folder, "%s", dst) >= static_cast<int>(sizeof folder)) {
    fprintf(stderr, "%s: name too long\n", dst);
    return -1;
  }
  const int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return floor_steps::Fail("open", src);
  const int out = floor_steps::OpenUnnamed(AT_FDCWD, dirname(folder));
  int result = out < 0 ? floor_steps::Fail("open", dst) : 0;
  if (result == 0 && reserve) result = Reserve(in, out, src);
  if (result == 0) result = Pass(in, out, src);
  if (result == 0 && floor_steps::Link(out, AT_FDCWD, dst) != 0)
    result = floor_steps::Fail("link", dst);
  if (out >= 0) close(out);
  close(in);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool reserve = false;
  int c;
  while ((c = getopt(argc, argv, "r")) != -1) {
    if (c != 'r') return 2;
    reserve = true;
  }
  if (argc - optind != 2) {
    fprintf(stderr, "usage: %s [-r] SRC.wav DST.aiff\n", argv[0]);
    return 2;
  }
  return Convert(argv[optind], argv[optind + 1], reserve) == 0 ? 0 : 1;
}
