// SPDX-License-Identifier: MIT
// A recording in a process of its own, through the shipped library: for the
// tests of what one process's recording does to another's, and of a
// process that ends, or unloads the library, while it records.
//
//   recorder_child LIBRARY DESTINATION stop
//       prints "start RESULT ERRNO" once the start has returned; after a
//       start that worked, records until its standard input ends, then
//       stops and prints "stop BLOCKS"
//   recorder_child LIBRARY DESTINATION exit|unload MILLISECONDS
//       records that long and never calls stop: "exit" leaves with exit(),
//       "unload" unloads the library and then leaves without running exit
//       handlers; exits 5 when the start fails
//
// The tests run it as a fresh process (a forked one could not use the sound
// server's client).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "zorvaneaiff.h"

int main(int argc, char** argv) {
  const bool untilInputEnds = argc == 4 && std::strcmp(argv[3], "stop") == 0;
  if (argc != 5 && !untilInputEnds) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return 3;
  auto start = reinterpret_cast<int32_t (*)(const AIFFWChar*)>(dlsym(library, "AIFFRecorderStart"));
  auto stop = reinterpret_cast<uint32_t (*)()>(dlsym(library, "AIFFRecorderStop"));
  if (!start || !stop) return 4;
  std::u16string path;
  for (const char* c = argv[2]; *c; ++c) path.push_back(static_cast<char16_t>(*c));
  errno = 0;
  const int32_t started = start(path.c_str());
  std::printf("start %d %d\n", started, started == AIFF_OK ? 0 : errno);
  std::fflush(stdout);
  if (started != AIFF_OK) return untilInputEnds ? 0 : 5;

  if (untilInputEnds) {
    char ignored[64];
    while (read(0, ignored, sizeof ignored) > 0) {
    }
    std::printf("stop %u\n", stop());
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  if (std::strcmp(argv[3], "exit") == 0) std::exit(0);
  if (dlclose(library) != 0) return 6;
  _exit(0);
}
