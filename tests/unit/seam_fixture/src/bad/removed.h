// SPDX-License-Identifier: MIT
// The seams take away what the shipped build declares.
namespace fixture {
void Open();
#if !defined(ZAIFF_TEST_SEAMS)
void Close();
#endif
}  // namespace fixture
