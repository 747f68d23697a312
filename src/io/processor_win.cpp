// SPDX-License-Identifier: MIT
// The DLL keeps the baseline vectors, as it did with target_clones, which
// need an ELF loader.
#include "io/processor.h"

namespace zaiff {

bool OsRunsAvx2() {
  return false;
}

}  // namespace zaiff
