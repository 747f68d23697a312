// SPDX-License-Identifier: MIT
// The library's entry, called by the module loader on process and thread
// attach and detach: from DllMain (dll_main.cpp) on Windows, from the shared
// object's constructor and destructor (elf_entry.cpp) elsewhere.
#ifndef ZAIFF_FRAME_LIBRARY_ENTRY_H
#define ZAIFF_FRAME_LIBRARY_ENTRY_H

namespace zaiff {

// The loader's reasons, with the values Windows gives them.
enum LoaderReason : unsigned {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};

// Returns true to let the load go on; only a module record that cannot be
// initialised at process attach returns false.
bool ZorvaneAIFFEntry(void* moduleInstance, unsigned reason);

// In the child of a fork, before anything else runs there: the parent's
// recording is the parent's alone.
void ZorvaneAIFFForkedChild();

// The extension-module record handed to the class library.
struct ExtensionModuleRecord* ZorvaneAIFFExtensionModule();

}  // namespace zaiff

#endif  // ZAIFF_FRAME_LIBRARY_ENTRY_H
