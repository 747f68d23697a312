// SPDX-License-Identifier: MIT
// A header the layer check must refuse: I/O among the text facts.
#include <fstream>
