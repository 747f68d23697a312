// SPDX-License-Identifier: MIT
// A file the layer check must refuse: the decoding module using the tool.
#include "common/reaches_up.h"
