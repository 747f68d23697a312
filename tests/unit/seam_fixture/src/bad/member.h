// SPDX-License-Identifier: MIT
// A field that only the seamed objects see changes the type's layout.
#include <cstddef>
namespace fixture {
struct Stream {
  size_t capacity;
#if defined(ZAIFF_TEST_SEAMS)
  size_t faults;
#endif
  size_t pos;
};
}  // namespace fixture
