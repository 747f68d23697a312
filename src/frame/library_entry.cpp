// Load and unload. At attach the library registers itself with the class
// library as an extension module; at detach it undoes that. The recorder is
// not touched here.
#include "frame/library_entry.h"

#include "platform/class_library.h"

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
