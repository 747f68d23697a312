// SPDX-License-Identifier: MIT
#include "capture/asound_library_alsa.h"

#include "capture/capture_alsa.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

namespace zaiff {
namespace {

void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, va_list) {}

// errno values lie below this; ALSA numbers its own codes from
// SND_ERROR_BEGIN (500000) on.
constexpr int kErrnoLimit = 4096;
#if !defined(ZAIFF_ASOUND_LINKED)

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
  void* library = dlopen(kAsoundLibraryName, RTLD_NOW | RTLD_LOCAL);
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

int AsoundCause(int alsaError) {
  const int code = -alsaError;
  if (code > 0 && code < kErrnoLimit) return code;
  // SND_ERROR_INCOMPATIBLE_VERSION: a plugin built for another alsa-lib.
  if (code == SND_ERROR_INCOMPATIBLE_VERSION) return ELIBBAD;
  return EIO;
}

QuietAlsa::QuietAlsa(const Asound* alsa)
    : alsa_(alsa), previous_(alsa->snd_lib_error_set_local(IgnoreAlsaMessage)) {}

QuietAlsa::~QuietAlsa() {
  alsa_->snd_lib_error_set_local(previous_);
}

}  // namespace zaiff
