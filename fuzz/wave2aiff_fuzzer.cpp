// SPDX-License-Identifier: MIT
// Wave2Aiff on arbitrary bytes as its source. Each input is written to a file
// on a memory filesystem and converted; the result must follow the rule the
// converter promises for every input:
//  - 44 bytes or more: AIFF_OK, and the destination holds the 54-byte header
//    built from the little-endian words at offsets 24 (rate) and 40 (size),
//    then every byte after offset 44 with its top bit flipped;
//  - fewer: AIFF_ERR_SOURCE, and the destination path holds what it held
//    before (an old file, or nothing).
// Either way nothing else may appear in the directory. Whether a destination
// exists beforehand follows from the input's length, so a crash reproduces.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aiff_model.h"
#include "zorvaneaiff.h"

namespace {

std::string workDir;
std::string sourcePath;
std::string destinationPath;
std::u16string sourcePath16;
std::u16string destinationPath16;

const unsigned char kOldDestination[] = "an older file that a failed conversion must leave alone";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "wave2aiff_fuzzer: %s\n", what);
  std::abort();
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0 && ok) {
    const ssize_t n = write(fd, data, size);
    ok = n > 0;
    if (ok) {
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  return close(fd) == 0 && ok;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out->insert(out->end(), chunk, chunk + n);
  close(fd);
  return n == 0;
}

size_t EntryCount() {
  DIR* d = opendir(workDir.c_str());
  if (!d) Fail("cannot list the work directory");
  size_t count = 0;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  closedir(d);
  return count;
}

std::string MemoryDirectory() {
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void RemoveWorkDir() {
  unlink(sourcePath.c_str());
  unlink(destinationPath.c_str());
  rmdir(workDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string templ = MemoryDirectory() + "/zaiff-fuzz-XXXXXX";
  if (!mkdtemp(&templ[0])) Fail("cannot create a work directory");
  workDir = templ;
  sourcePath = workDir + "/in.wav";
  destinationPath = workDir + "/out.aiff";
  sourcePath16.assign(sourcePath.begin(), sourcePath.end());
  destinationPath16.assign(destinationPath.begin(), destinationPath.end());
  atexit(RemoveWorkDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteWhole(sourcePath, data, size)) Fail("cannot write the source");
  const bool destinationExists = size % 2 == 1;
  if (destinationExists) {
    if (!WriteWhole(destinationPath, kOldDestination, sizeof kOldDestination))
      Fail("cannot write the old destination");
  } else {
    unlink(destinationPath.c_str());
  }

  const int32_t result = Wave2Aiff(sourcePath16.c_str(), destinationPath16.c_str());

  std::vector<uint8_t> written;
  const bool haveDestination = ReadWhole(destinationPath, &written);
  if (size >= zaiff_model::kWaveHeaderBytes) {
    if (result != AIFF_OK) Fail("a source of 44 bytes or more was refused");
    if (!haveDestination) Fail("success left no destination");
    if (written != zaiff_model::Converted(data, size)) Fail("the destination breaks the rule");
    if (EntryCount() != 2) Fail("a conversion left a file beside its destination");
    return 0;
  }
  if (result != AIFF_ERR_SOURCE) Fail("a source shorter than 44 bytes was not AIFF_ERR_SOURCE");
  if (destinationExists) {
    const std::vector<uint8_t> old(kOldDestination, kOldDestination + sizeof kOldDestination);
    if (!haveDestination || written != old) Fail("a refused source changed the destination");
    if (EntryCount() != 2) Fail("a refused conversion left a file behind");
  } else {
    if (haveDestination) Fail("a refused source created the destination");
    if (EntryCount() != 1) Fail("a refused conversion left a file behind");
  }
  return 0;
}
