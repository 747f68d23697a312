// SPDX-License-Identifier: MIT
// A file the layer check must refuse: one command including another's header.
#include "convert/signals.h"
