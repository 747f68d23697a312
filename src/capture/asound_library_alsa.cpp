// SPDX-License-Identifier: MIT
#include "capture/asound_library_alsa.h"

#include <dlfcn.h>

#include <mutex>

namespace zaiff {
namespace {
#if !defined(ZAIFF_ASOUND_LINKED)
constexpr char kAsoundName[] = "libasound.so.2";

template <typename Function>
bool Bind(void* library, const char* name, Function* slot) {
  void* address = dlsym(library, name);
  if (!address) return false;
  *slot = reinterpret_cast<Function>(address);
  return true;
}

bool BindAll(void* library, Asound* table) {
#define ZAIFF_ASOUND_BIND(name) \
  if (!Bind(library, #name, &table->name)) return false;
  ZAIFF_ASOUND_FUNCTIONS(ZAIFF_ASOUND_BIND)
#undef ZAIFF_ASOUND_BIND
  return true;
}

// libasound's table, loaded at the first open that finds it. It is never
// unloaded: a capture thread stuck inside ALSA may outlive its device, and
// the library's own threads may still be in it at the host's exit. A failed
// load is tried again at the next open.
std::mutex asoundLoadLock;
Asound asoundTable;
const Asound* asoundLoaded = nullptr;

#endif
}  // namespace

#if defined(ZAIFF_ASOUND_LINKED)
// A build that links libasound (the AddressSanitizer build: see
// src/CMakeLists.txt) takes the table from the linked library.
const Asound* LoadAsound() {
  static const Asound linked = {
#define ZAIFF_ASOUND_ADDRESS(name) &::name,
      ZAIFF_ASOUND_FUNCTIONS(ZAIFF_ASOUND_ADDRESS)
#undef ZAIFF_ASOUND_ADDRESS
  };
  return &linked;
}
#else
const Asound* LoadAsound() {
  std::lock_guard<std::mutex> hold(asoundLoadLock);
  if (asoundLoaded) return asoundLoaded;
  void* library = dlopen(kAsoundName, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  Asound table;
  if (!BindAll(library, &table)) {
    dlclose(library);
    return nullptr;
  }
  asoundTable = table;
  asoundLoaded = &asoundTable;
  return asoundLoaded;
}
#endif

}  // namespace zaiff
