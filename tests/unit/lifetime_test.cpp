// SPDX-License-Identifier: MIT
// Load and unload, driven through the library's entry as the module loader
// calls it: registration with the class library at process attach, its
// removal at detach, and nothing at all on thread attach and detach.
#include <gtest/gtest.h>

#include "frame/class_library.h"
#include "frame/library_entry.h"

namespace zaiff_test {
namespace {

using zaiff::ClassLibraryFirstExtension;
using zaiff::ClassLibraryModuleState;
using zaiff::ExtensionLink;
using zaiff::ZorvaneAIFFEntry;

int instance;  // stands in for the module's handle
int classes, factories;

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ClassLibraryFirstExtension(), nullptr) << "a test left a registration behind";
    // Lists the class library had for this module before it started up.
    *State() = ClassLibraryModuleState{&classes, &factories, nullptr, nullptr};
  }
  void TearDown() override {
    ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach);
    zaiff::ClassLibraryTermExtensionModule(nullptr, true);
  }
  static ClassLibraryModuleState* State() { return zaiff::ClassLibraryModuleStateOfThisModule(); }
  static size_t ChainLength() {
    size_t n = 0;
    for (const ExtensionLink* at = ClassLibraryFirstExtension(); at; at = at->next) ++n;
    return n;
  }
};

TEST_F(Lifetime, ProcessAttachRegistersThisModule) {
  ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));

  // The start-up step moved the list heads aside.
  EXPECT_EQ(State()->classList, nullptr);
  EXPECT_EQ(State()->factoryList, nullptr);
  EXPECT_EQ(State()->savedClassList, &classes);
  EXPECT_EQ(State()->savedFactoryList, &factories);

  const ExtensionLink* link = ClassLibraryFirstExtension();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->module, zaiff::ZorvaneAIFFExtensionModule());
  EXPECT_EQ(link->moduleInstance, &instance);
  EXPECT_EQ(link->systemFlag, 0);
  EXPECT_EQ(link->next, nullptr);
  EXPECT_TRUE(zaiff::ZorvaneAIFFExtensionModule()->initialized);
}

TEST_F(Lifetime, ProcessDetachRemovesOnlyThisModule) {
  zaiff::ExtensionModuleRecord other{};
  int otherInstance;
  ASSERT_TRUE(zaiff::ClassLibraryInitExtensionModule(&other, &otherInstance));
  const ExtensionLink* otherLink = zaiff::ClassLibraryLinkExtension(
      zaiff::ClassLibraryAllocate(sizeof(ExtensionLink)), &other, 0);
  ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
  ASSERT_EQ(ChainLength(), 2u);
  const ClassLibraryModuleState attached = *State();

  EXPECT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach));

  ASSERT_EQ(ClassLibraryFirstExtension(), otherLink);
  EXPECT_EQ(otherLink->module, &other);
  EXPECT_EQ(otherLink->next, nullptr);
  EXPECT_FALSE(zaiff::ZorvaneAIFFExtensionModule()->initialized);
  // The start-up step does nothing on detach.
  EXPECT_EQ(State()->savedClassList, attached.savedClassList);
  EXPECT_EQ(State()->savedFactoryList, attached.savedFactoryList);
  EXPECT_EQ(State()->classList, attached.classList);
}

TEST_F(Lifetime, ThreadAttachAndDetachChangeNothing) {
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "after process attach" : "before process attach");
    if (loaded) {
      ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
    }
    const ExtensionLink* head = ClassLibraryFirstExtension();
    const size_t length = ChainLength();
    const ClassLibraryModuleState state = *State();

    for (const unsigned reason : {zaiff::kThreadAttach, zaiff::kThreadDetach}) {
      EXPECT_TRUE(ZorvaneAIFFEntry(&instance, reason));
      EXPECT_TRUE(ZorvaneAIFFEntry(nullptr, reason));
    }

    EXPECT_EQ(ClassLibraryFirstExtension(), head);
    EXPECT_EQ(ChainLength(), length);
    EXPECT_EQ(State()->classList, state.classList);
    EXPECT_EQ(State()->savedClassList, state.savedClassList);
  }
}

// A module record that cannot be initialised fails the load, which is not
// undone: the start-up step has run, and nothing is registered.
TEST_F(Lifetime, AttachWithoutAnInstanceFails) {
  EXPECT_FALSE(ZorvaneAIFFEntry(nullptr, zaiff::kProcessAttach));
  EXPECT_EQ(ClassLibraryFirstExtension(), nullptr);
  EXPECT_FALSE(zaiff::ZorvaneAIFFExtensionModule()->initialized);
  EXPECT_EQ(State()->savedClassList, &classes);
}

TEST_F(Lifetime, LoadAfterUnloadRegistersOnceAgain) {
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessAttach));
    EXPECT_EQ(ChainLength(), 1u);
    ASSERT_TRUE(ZorvaneAIFFEntry(&instance, zaiff::kProcessDetach));
    EXPECT_EQ(ChainLength(), 0u);
  }
}

}  // namespace
}  // namespace zaiff_test
