// SPDX-License-Identifier: MIT
// One inline function with two bodies: the linker keeps either.
namespace fixture {
inline int BlockBytes() {
#if defined(ZAIFF_TEST_SEAMS)
  return 100;
#else
  return 11025;
#endif
}
}  // namespace fixture
