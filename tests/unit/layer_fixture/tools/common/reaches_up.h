// SPDX-License-Identifier: MIT
// A header the layer check must refuse: the tool's shared parts reaching up
// into its sources.
#include "sources/source.h"
