// Records through the shipped library and never calls stop: with "exit" it
// leaves the process with exit(), with "unload" it unloads the library and
// then leaves without running exit handlers. The end-to-end tests run it as
// a fresh process (a forked one could not use the sound server's client).
// Usage: recorder_unload_child LIBRARY DESTINATION exit|unload MILLISECONDS
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "zorvaneaiff.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return 3;
  auto start = reinterpret_cast<int32_t (*)(const AIFFWChar*)>(dlsym(library, "AIFFRecorderStart"));
  if (!start) return 4;
  std::u16string path;
  for (const char* c = argv[2]; *c; ++c) path.push_back(static_cast<char16_t>(*c));
  if (start(path.c_str()) != AIFF_OK) return 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  if (std::strcmp(argv[3], "exit") == 0) std::exit(0);
  if (dlclose(library) != 0) return 6;
  _exit(0);
}
