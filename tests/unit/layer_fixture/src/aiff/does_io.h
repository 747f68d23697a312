// SPDX-License-Identifier: MIT
// A header the layer check must refuse: I/O among the format facts.
#include <cstdio>
