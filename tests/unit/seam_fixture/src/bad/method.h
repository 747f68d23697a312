// SPDX-License-Identifier: MIT
// A member function declared only with the seams still changes the class.
namespace fixture {
struct Device {
  int handle;
#if defined(ZAIFF_TEST_SEAMS)
  virtual void Fail();
#endif
};
}  // namespace fixture
