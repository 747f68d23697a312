// SPDX-License-Identifier: MIT
// A macro only the seamed build has changes the code that uses it.
#if defined(ZAIFF_TEST_SEAMS)
#define FIXTURE_RETRIES 0
#endif
namespace fixture {
void Retry();
}  // namespace fixture
