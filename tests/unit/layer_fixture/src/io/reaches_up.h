// SPDX-License-Identifier: MIT
// A header the layer check must refuse: the file layer reaching up into the
// recorder, and a Windows header in a file of no platform.
#include <windows.h>

#include "recorder/recorder.h"
