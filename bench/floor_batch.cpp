// SPDX-License-Identifier: MIT
// The floor for a batch: the least a safe conversion of many short
// canonical WAV files into one folder must do for each of them, on JOBS
// threads. Each file is opened and read whole, closed, turned into its AIFF
// bytes in the same buffer, written in one call into an unnamed file in the
// folder and named there (which fails rather than replace a file), and
// closed: 8 system calls for a file that fits the buffer. The outputs are
// the converter's byte for byte and take the converter's names: each
// source's name with its extension replaced by .aiff.
//
//   zaiff_floor_batch [-j JOBS] -o DIR SRC.wav...
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "floor_steps.h"

namespace {

using zaiff::kAIFFHeaderBytes;
using zaiff::kWaveHeaderBytes;

// The AIFF header is this much longer than the WAV one: a source is read
// this far into the buffer, so its samples already lie where the output's go.
constexpr size_t kShift = kAIFFHeaderBytes - kWaveHeaderBytes;

struct Batch {
  int dirFd;
  char** sources;
  size_t count;
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
};

struct Buffer {
  unsigned char* data = nullptr;
  size_t size = 0;
};

// Reads fd whole to buffer->data + kShift; the length read, or -1.
ssize_t ReadWhole(int fd, Buffer* buffer) {
  size_t got = 0;
  for (;;) {
    if (kShift + got == buffer->size) {
      const size_t grown = buffer->size * 2;
      void* p = realloc(buffer->data, grown);
      if (p == nullptr) return -1;
      buffer->data = static_cast<unsigned char*>(p);
      buffer->size = grown;
    }
    const ssize_t n = read(fd, buffer->data + kShift + got, buffer->size - kShift - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return static_cast<ssize_t>(got);
    got += static_cast<size_t>(n);
  }
}

// The source's name without its folder, with its extension replaced by
// .aiff; false when that does not fit out.
bool OutputName(const char* source, char* out, size_t size) {
  const char* slash = strrchr(source, '/');
  const char* base = slash != nullptr ? slash + 1 : source;
  const char* dot = strrchr(base, '.');
  const int stem = static_cast<int>(dot != nullptr && dot != base ? dot - base : strlen(base));
  const int n = snprintf(out, size, "%.*s.aiff", stem, base);
  return n > 0 && static_cast<size_t>(n) < size;
}

int ConvertOne(const Batch& batch, const char* source, Buffer* buffer) {
  char name[NAME_MAX + 1];
  if (!OutputName(source, name, sizeof name)) {
    fprintf(stderr, "%s: name too long\n", source);
    return -1;
  }
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return floor_steps::Fail("open", source);
  const ssize_t length = ReadWhole(in, buffer);
  close(in);
  if (length < 0) return floor_steps::Fail("read", source);
  if (static_cast<size_t>(length) < kWaveHeaderBytes) {
    fprintf(stderr, "%s: shorter than a WAV header\n", source);
    return -1;
  }
  unsigned char header[kAIFFHeaderBytes];
  floor_steps::AIFFHeaderFor(buffer->data + kShift, header);
  memcpy(buffer->data, header, sizeof header);
  zaiff::FlipSignBits(buffer->data + kAIFFHeaderBytes,
                      static_cast<size_t>(length) - kWaveHeaderBytes);
  const int out = floor_steps::OpenUnnamed(batch.dirFd, ".");
  if (out < 0) return floor_steps::Fail("open", name);
  int result = 0;
  if (floor_steps::WriteAll(out, buffer->data, static_cast<size_t>(length) + kShift) != 0) {
    result = floor_steps::Fail("write", name);
  } else if (floor_steps::Link(out, batch.dirFd, name) != 0) {
    result = floor_steps::Fail("link", name);
  }
  close(out);
  return result;
}

void* Work(void* arg) {
  Batch& batch = *static_cast<Batch*>(arg);
  Buffer buffer;
  buffer.size = 64 << 10;
  buffer.data = static_cast<unsigned char*>(malloc(buffer.size));
  if (buffer.data == nullptr) {
    batch.failed.store(1);
    return nullptr;
  }
  for (size_t i; (i = batch.next.fetch_add(1)) < batch.count;) {
    if (ConvertOne(batch, batch.sources[i], &buffer) != 0) batch.failed.store(1);
  }
  free(buffer.data);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  long jobs = 1;
  const char* folder = nullptr;
  int c;
  while ((c = getopt(argc, argv, "j:o:")) != -1) {
    if (c == 'j') {
      jobs = strtol(optarg, nullptr, 10);
    } else if (c == 'o') {
      folder = optarg;
    } else {
      return 2;
    }
  }
  if (folder == nullptr || jobs < 1 || jobs > 256 || optind == argc) {
    fprintf(stderr, "usage: %s [-j JOBS] -o DIR SRC.wav...\n", argv[0]);
    return 2;
  }
  Batch batch;
  batch.dirFd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (batch.dirFd < 0) {
    floor_steps::Fail("open", folder);
    return 1;
  }
  batch.sources = argv + optind;
  batch.count = static_cast<size_t>(argc - optind);
  if (static_cast<size_t>(jobs) > batch.count) jobs = static_cast<long>(batch.count);
  pthread_t threads[256];
  long started = 0;
  while (started < jobs - 1 && pthread_create(&threads[started], nullptr, Work, &batch) == 0) {
    ++started;
  }
  Work(&batch);
  for (long t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
  close(batch.dirFd);
  return batch.failed.load() != 0 ? 1 : 0;
}
