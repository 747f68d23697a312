// SPDX-License-Identifier: MIT
// The module loader's part on ELF systems: the shared object's constructor
// and destructor run the library's entry for process attach and detach, with
// the object's own handle as its module instance. The dynamic loader cannot
// be told that an attach failed, so a failed attach leaves the library
// loaded but unregistered.
//
// A fork copies the library's state into the child, a running recording
// included; the child's detach would then finish the parent's file through
// the shared descriptor. The handler registered here makes the child forget
// it first. glibc removes the handler when the library is unloaded.
#include <pthread.h>

#include "frame/library_entry.h"

extern "C" void* __dso_handle;

namespace {

void ForkedZorvaneAIFF() {
  zaiff::ZorvaneAIFFForkedChild();
}

__attribute__((constructor)) void LoadZorvaneAIFF() {
  zaiff::ZorvaneAIFFEntry(&__dso_handle, zaiff::kProcessAttach);
  pthread_atfork(nullptr, nullptr, ForkedZorvaneAIFF);
}

__attribute__((destructor)) void UnloadZorvaneAIFF() {
  zaiff::ZorvaneAIFFEntry(&__dso_handle, zaiff::kProcessDetach);
}

}  // namespace
