// SPDX-License-Identifier: MIT
// Our stand-in for the platform's class library, as far as a library that
// registers itself as an extension module needs it: a per-module state
// record, the extension-module record, a chain of registration objects and
// termination. Nothing else of a class library exists here.
#ifndef ZAIFF_FRAME_CLASS_LIBRARY_H
#define ZAIFF_FRAME_CLASS_LIBRARY_H

#include <cstddef>

namespace zaiff {

// The class library's bookkeeping for one module: the heads of its lists of
// run-time classes and of object factories, and the slots they are saved in
// while the module starts up.
struct ClassLibraryModuleState {
  void* classList;
  void* factoryList;
  void* savedClassList;
  void* savedFactoryList;
};

// Handed to the class library by address; the module never reads its fields.
struct ExtensionModuleRecord {
  bool initialized;
  void* moduleInstance;
};

// The registration object that links a module into the chain of extension
// modules. Its size is part of the contract with the class library.
struct ExtensionLink {
  ExtensionLink* next;
  ExtensionModuleRecord* module;
  void* moduleInstance;
  int systemFlag;
  unsigned char reserved[64 - 3 * sizeof(void*) - sizeof(int)];
};
static_assert(sizeof(ExtensionLink) == 64, "the registration object is 64 bytes");

// The state record of the module this code is built into.
ClassLibraryModuleState* ClassLibraryModuleStateOfThisModule();

// Start-up step for extension libraries. On attach it moves the state's two
// list heads into their saved slots and clears them; on detach it does nothing.
void ClassLibraryPreStartup(ClassLibraryModuleState* state, bool attach);

// Fills the record for the module at instance; false when there is no
// instance to register.
bool ClassLibraryInitExtensionModule(ExtensionModuleRecord* record, void* instance);

// The class library's allocator; nullptr when memory is short.
void* ClassLibraryAllocate(size_t bytes);

// Builds a registration object in storage (from ClassLibraryAllocate) and
// links it at the head of the chain. The class library owns it from here on.
ExtensionLink* ClassLibraryLinkExtension(void* storage, ExtensionModuleRecord* record,
                                         int systemFlag);

// Unlinks and frees the registration objects of record; with allModules,
// those of every module.
void ClassLibraryTermExtensionModule(ExtensionModuleRecord* record, bool allModules);

// The head of the chain, for inspection.
const ExtensionLink* ClassLibraryFirstExtension();

}  // namespace zaiff

#endif  // ZAIFF_FRAME_CLASS_LIBRARY_H
