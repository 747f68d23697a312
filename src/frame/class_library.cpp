// SPDX-License-Identifier: MIT
// How it works: one process-wide chain of registration objects, guarded by a
// mutex because modules load and unload on whatever thread the loader uses.
// Termination walks the chain and frees what belongs to the module asked for.
#include "frame/class_library.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace zaiff {
namespace {

ClassLibraryModuleState thisModuleState;
std::mutex chainLock;
ExtensionLink* chainHead = nullptr;

}  // namespace

ClassLibraryModuleState* ClassLibraryModuleStateOfThisModule() {
  return &thisModuleState;
}

void ClassLibraryPreStartup(ClassLibraryModuleState* state, bool attach) {
  if (!attach) return;
  state->savedClassList = state->classList;
  state->savedFactoryList = state->factoryList;
  state->classList = nullptr;
  state->factoryList = nullptr;
}

bool ClassLibraryInitExtensionModule(ExtensionModuleRecord* record, void* instance) {
  if (!record || !instance) return false;
  if (record->initialized) return true;
  record->moduleInstance = instance;
  record->initialized = true;
  return true;
}

void* ClassLibraryAllocate(size_t bytes) {
  return std::malloc(bytes);
}

ExtensionLink* ClassLibraryLinkExtension(void* storage, ExtensionModuleRecord* record,
                                         int systemFlag) {
  auto* link = new (storage) ExtensionLink{};
  link->module = record;
  link->moduleInstance = record->moduleInstance;
  link->systemFlag = systemFlag;
  std::lock_guard<std::mutex> hold(chainLock);
  link->next = chainHead;
  chainHead = link;
  return link;
}

void ClassLibraryTermExtensionModule(ExtensionModuleRecord* record, bool allModules) {
  std::lock_guard<std::mutex> hold(chainLock);
  ExtensionLink** at = &chainHead;
  while (*at) {
    ExtensionLink* link = *at;
    if (allModules || link->module == record) {
      *at = link->next;
      std::free(link);
    } else {
      at = &link->next;
    }
  }
  if (record) record->initialized = false;
}

const ExtensionLink* ClassLibraryFirstExtension() {
  std::lock_guard<std::mutex> hold(chainLock);
  return chainHead;
}

}  // namespace zaiff
