// SPDX-License-Identifier: MIT
// What the seams may add: functions and the types of their arguments.
#include <cstddef>
namespace fixture {
struct Stream {
  size_t capacity;
};
size_t Write(Stream* stream, const void* data, size_t bytes);
#if defined(ZAIFF_TEST_SEAMS)
using WriteHook = size_t (*)(size_t bytesAsked);
void SetWriteHook(WriteHook hook);
#endif
}  // namespace fixture
