// SPDX-License-Identifier: MIT
/* Compiled as strict C99, where u"..." literals do not exist: the compiler
 * must stop at AIFF_TEXT with the header's message saying what to use. */
#include "zorvaneaiff.h"

static const AIFFWChar path[] = AIFF_TEXT("take.aiff");

int main(void) {
  return (int)path[0];
}
