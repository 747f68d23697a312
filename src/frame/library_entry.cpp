// Load and unload. At attach the library registers itself with the class
// library as an extension module; at detach it undoes that, after ending a
// recording that is still running, so that its file is finalised and no
// notification can reach unloaded code.
#include "frame/library_entry.h"

#include "platform/class_library.h"
#include "recorder/recorder.h"

namespace zaiff {
namespace {

ExtensionModuleRecord extensionModule;

bool Attach(void* moduleInstance) {
  ClassLibraryPreStartup(ClassLibraryModuleStateOfThisModule(), true);
  // The runtime's initialiser tables would run here; the library registers none.
  if (!ClassLibraryInitExtensionModule(&extensionModule, moduleInstance)) return false;
  // Without memory for the registration object the library still loads,
  // only unregistered. The class library owns the object once linked.
  if (void* storage = ClassLibraryAllocate(sizeof(ExtensionLink)))
    ClassLibraryLinkExtension(storage, &extensionModule, 0);
  return true;
}

void Detach() {
#if defined(_WIN32)
  // The place for the Windows build to end a running recording. Not by
  // AIFFRecorderAtUnload as it stands: DllMain runs under the loader lock,
  // and ending capture waits for the device's notification thread, which
  // can deadlock there. It needs a finish that waits for no thread (and, at
  // process exit, when the other threads are already gone, needs none).
#else
  AIFFRecorderAtUnload();
#endif
  ClassLibraryTermExtensionModule(&extensionModule, false);
  // The runtime's exit tables would run here; none are registered.
  ClassLibraryPreStartup(ClassLibraryModuleStateOfThisModule(), false);
}

}  // namespace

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
