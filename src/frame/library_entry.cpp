// SPDX-License-Identifier: MIT
// "frame" means the loadable module's frame: its entry, registration, export list and resources.
//
// Load and unload. At attach the library registers itself with the class
// library as an extension module; at detach it undoes that, after ending a
// recording that is still running (not on Windows, see Detach), so that its
// file is finalised and no notification can reach unloaded code.
#include "frame/library_entry.h"

#include "frame/class_library.h"
#include "recorder/recorder.h"

namespace zaiff {
namespace {

ExtensionModuleRecord extensionModule;

bool Attach(void* moduleInstance) {
  ClassLibraryPreStartup(ClassLibraryModuleStateOfThisModule(), true);
  if (!ClassLibraryInitExtensionModule(&extensionModule, moduleInstance)) return false;
  // Without memory for the registration object the library still loads,
  // only unregistered. The class library owns the object once linked.
  if (void* storage = ClassLibraryAllocate(sizeof(ExtensionLink)))
    ClassLibraryLinkExtension(storage, &extensionModule, 0);
  return true;
}

void Detach() {
#if defined(_WIN32)
  // Windows keeps the host's rule instead: stop before unloading. DllMain
  // runs under the loader lock, where ending capture (it waits for the
  // capture device's thread) could deadlock; and while a recording runs,
  // that thread keeps the module loaded, so a detach then comes only with
  // the end of the process.
#else
  AIFFRecorderAtUnload();
#endif
  ClassLibraryTermExtensionModule(&extensionModule, false);
  ClassLibraryPreStartup(ClassLibraryModuleStateOfThisModule(), false);
}

}  // namespace

void ZorvaneAIFFForkedChild() {
  AIFFRecorderForgetInChild();
}

ExtensionModuleRecord* ZorvaneAIFFExtensionModule() {
  return &extensionModule;
}

bool ZorvaneAIFFEntry(void* moduleInstance, unsigned reason) {
  switch (reason) {
    case kProcessAttach:
      return Attach(moduleInstance);
    case kProcessDetach:
      Detach();
      return true;
    default:
      return true;
  }
}

}  // namespace zaiff
