// SPDX-License-Identifier: MIT
/* The public header is C as well as C++: this file is compiled as C11 and
 * linked against the shipped shared library. */
#include <stdio.h>

#include "zorvaneaiff.h"

static int failures = 0;

static void Expect(long got, long want, const char* what) {
  if (got == want) return;
  fprintf(stderr, "%s: got %ld, want %ld\n", what, got, want);
  ++failures;
}

int main(void) {
  static const AIFFWChar missing[] = AIFF_TEXT("/nonexistent/zorvaneaiff/in.wav");
  static const AIFFWChar out[] = AIFF_TEXT("/nonexistent/zorvaneaiff/out.aiff");
  Expect(sizeof(AIFFWChar), 2, "path unit size");
  Expect(Wave2Aiff(missing, out), AIFF_ERR_SOURCE, "Wave2Aiff of a missing source");
  Expect(AIFFRecorderStart(out), AIFF_ERR_DEST, "AIFFRecorderStart into a missing folder");
  Expect((long)AIFFRecorderStop(), 0, "AIFFRecorderStop with no recording");
  return failures == 0 ? 0 : 1;
}
