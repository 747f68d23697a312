// SPDX-License-Identifier: MIT
// The shipped shared object, loaded as a host would load it: its
// constructor and destructor run the entry, and Wave2Aiff is found by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace zaiff_test {
namespace {

using Wave2AiffFunction = int32_t (*)(const AIFFWChar*, const AIFFWChar*);

class SharedLibrary : public ScratchDir {};

TEST_F(SharedLibrary, LoadConvertUnload) {
  const Bytes samples = Ramp(777);
  ASSERT_TRUE(WriteFileBytes(Path("in.wav"), WavBytes(11025, 777, samples)));

  // Loaded twice over, so the unload of the first load has run its course.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    void* library = dlopen(ZAIFF_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto convert = reinterpret_cast<Wave2AiffFunction>(dlsym(library, "Wave2Aiff"));
    ASSERT_NE(convert, nullptr) << dlerror();
    // The internal entry point is not reachable from outside.
    EXPECT_EQ(dlsym(library, "_ZN5zaiff16ZorvaneAIFFEntryEPvj"), nullptr);

    const std::string out = Path("out" + std::to_string(load) + ".aiff");
    EXPECT_EQ(convert(U16(Path("in.wav")).c_str(), U16(out).c_str()), AIFF_OK);
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    EXPECT_EQ(dlopen(ZAIFF_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "still loaded after dlclose";
    ExpectSndfileReads(out, 11025, samples);
  }
}

}  // namespace
}  // namespace zaiff_test
