// SPDX-License-Identifier: MIT
#include "level_maths.h"

#include <dlfcn.h>

#include <limits>

namespace zaiff {
namespace {

// Loads libm on first use and passes three functions through the pointers found there. The
// wrappers share one table, filled by whichever is called first. A pointer that stays null makes
// its wrapper return NaN.
struct Maths {
  double (*log10)(double) = nullptr;
  double (*pow)(double, double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

// The target's type chooses the cast; dlsym's null for a missing name is stored as null.
template <typename Function>
void Find(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
}

// Looked up once for every thread; never unloaded.
const Maths& Library() {
  // Initialising a local static is thread-safe: concurrent first callers wait for one to finish.
  static const Maths maths = [] {
    Maths found;
    if (void* library = dlopen("libm.so.6", RTLD_LAZY | RTLD_LOCAL)) {
      Find(library, "log10", &found.log10);
      Find(library, "pow", &found.pow);
      Find(library, "sqrt", &found.sqrt);
    }
    return found;
  }();
  return maths;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double Log10(double x) {
  const Maths& m = Library();
  return m.log10 ? m.log10(x) : kNaN;
}

double Pow(double x, double y) {
  const Maths& m = Library();
  return m.pow ? m.pow(x, y) : kNaN;
}

double Sqrt(double x) {
  const Maths& m = Library();
  return m.sqrt ? m.sqrt(x) : kNaN;
}

}  // namespace zaiff
