// SPDX-License-Identifier: MIT
// Load and unload, driven through the library's entry as the module loader
// calls it, and judged by what lies outside the library: what the loader is
// told, and which modules the class library holds as registered, with which
// module instance.
#include <gtest/gtest.h>

#include <vector>

#include "frame/class_library.h"
#include "frame/library_entry.h"

namespace zaiff_test {
namespace {

using zaiff::ExtensionLink;
using zaiff::ExtensionModuleRecord;
using zaiff::ZorvaneAIFFEntry;

int instance;  // stands in for the module's handle

// The module instances the class library holds registrations for, one entry
// per registration of module.
std::vector<const void*> RegisteredInstances(const ExtensionModuleRecord* module) {
  std::vector<const void*> instances;
  for (const ExtensionLink* at = zaiff::ClassLibraryFirstExtension(); at; at = at->next) {
    if (at->module == module) instances.push_back(at->moduleInstance);
  }
  return instances;
}

std::vector<const void*> OursRegistered() {
  return RegisteredInstances(zaiff::ZorvaneAIFFExtensionModule());
}

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zaiff::ClassLibraryFirstExtension(), nullptr) << "a test left a registration behind";
  }
  void TearDown() override {
    ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach);
    zaiff::ClassLibraryTermExtensionModule(nullptr, true);
  }
};

// Each call of the entry, made before the library is loaded or after, with
// the module's instance or without one.
TEST_F(Lifetime, LoaderRegistration) {
  const std::vector<const void*> none;
  const std::vector<const void*> once{&instance};
  struct Case {
    const char* what;
    bool loadedFirst;
    unsigned reason;
    void* moduleInstance;
    bool told;
    std::vector<const void*> registered;
  };
  const Case cases[] = {
      {"load", false, zaiff::kProcessAttach, &instance, true, once},
      {"load with no instance fails", false, zaiff::kProcessAttach, nullptr, false, none},
      {"unload", true, zaiff::kProcessDetach, &instance, true, none},
      {"thread attach before load", false, zaiff::kThreadAttach, &instance, true, none},
      {"thread detach before load", false, zaiff::kThreadDetach, nullptr, true, none},
      {"thread attach while loaded", true, zaiff::kThreadAttach, &instance, true, once},
      {"thread detach while loaded", true, zaiff::kThreadDetach, &instance, true, once},
      {"thread detach with no instance", true, zaiff::kThreadDetach, nullptr, true, once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loadedFirst) {
      ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
    }

    EXPECT_EQ(ZorvaneAIFFEntry(c.moduleInstance, c.reason), c.told);
    EXPECT_EQ(OursRegistered(), c.registered);

    ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach);
    ASSERT_EQ(OursRegistered(), none);
  }
}

// The class library's chain is shared by every extension module of the
// process: unloading this one must leave the others registered.
TEST_F(Lifetime, UnloadKeepsOthers) {
  ExtensionModuleRecord other{};
  int otherInstance;
  ASSERT_TRUE(zaiff::ClassLibraryInitExtensionModule(&other, &otherInstance));
  zaiff::ClassLibraryLinkExtension(zaiff::ClassLibraryAllocate(sizeof(ExtensionLink)), &other, 0);
  ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
  ASSERT_EQ(OursRegistered(), std::vector<const void*>{&instance});

  EXPECT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach));

  EXPECT_TRUE(OursRegistered().empty());
  EXPECT_EQ(RegisteredInstances(&other), std::vector<const void*>{&otherInstance});
}

// A host may load and unload the library many times in one process; each
// load registers it once, not once more than the last.
TEST_F(Lifetime, EachLoadRegistersOnce) {
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
    EXPECT_EQ(OursRegistered(), std::vector<const void*>{&instance});
    ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach));
    EXPECT_TRUE(OursRegistered().empty());
  }
}

}  // namespace
}  // namespace zaiff_test
