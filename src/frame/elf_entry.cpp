// SPDX-License-Identifier: MIT
// The module loader's part on ELF systems: the shared object's constructor
// and destructor run the library's entry for process attach and detach, with
// the object's own handle as its module instance. The dynamic loader cannot
// be told that an attach failed, so a failed attach leaves the library
// loaded but unregistered.
#include "frame/library_entry.h"

extern "C" void* __dso_handle;

namespace {

__attribute__((constructor)) void LoadZorvaneAIFF() {
  zaiff::ZorvaneAIFFEntry(&__dso_handle, zaiff::kProcessAttach);
}

__attribute__((destructor)) void UnloadZorvaneAIFF() {
  zaiff::ZorvaneAIFFEntry(&__dso_handle, zaiff::kProcessDetach);
}

}  // namespace
