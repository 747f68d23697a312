// SPDX-License-Identifier: MIT
// A seam declaration that overloads a shipped function changes which one
// shipped code calls.
namespace fixture {
void Write(const void* data, long bytes);
#if defined(ZAIFF_TEST_SEAMS)
void Write(const void* data, int bytes);
#endif
}  // namespace fixture
