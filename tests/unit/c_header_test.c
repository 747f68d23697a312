// SPDX-License-Identifier: MIT
/* The public header is C as well as C++: this file is compiled as C99 and as
 * C11 and linked against the shipped shared library. C99 has no u"..."
 * literals, so the paths are widened at run time there; in C11 AIFF_TEXT must
 * spell the same UTF-16 units. */
#include <stdio.h>
#include <string.h>

#include "zorvaneaiff.h"

static int failures = 0;

static void Expect(long got, long want, const char* what) {
  if (got == want) return;
  fprintf(stderr, "%s: got %ld, want %ld\n", what, got, want);
  ++failures;
}

/* ASCII into UTF-16, as a C99 host without u"..." has to spell a path. */
static void Widen(const char* text, AIFFWChar* out) {
  while ((*out++ = (AIFFWChar)(unsigned char)*text++) != 0) {
  }
}

int main(void) {
  AIFFWChar missing[64];
  AIFFWChar out[64];
  Widen("/nonexistent/zorvaneaiff/in.wav", missing);
  Widen("/nonexistent/zorvaneaiff/out.aiff", out);
  Expect(sizeof(AIFFWChar), 2, "path unit size");
#if __STDC_VERSION__ >= 201112L
  Expect(memcmp(AIFF_TEXT("/nonexistent/zorvaneaiff/out.aiff"), out,
                sizeof(AIFF_TEXT("/nonexistent/zorvaneaiff/out.aiff"))),
         0, "AIFF_TEXT of an ASCII path");
  Expect(sizeof(AIFF_TEXT("\u00e9\U0001F3B5")) / sizeof(AIFFWChar), 4,
         "units of AIFF_TEXT(\"\\u00e9\\U0001F3B5\"), a surrogate pair and the end");
  Expect(AIFF_TEXT("\u00e9")[0], 0xE9, "AIFF_TEXT(\"\\u00e9\")[0]");
#endif
  Expect(Wave2Aiff(missing, out), AIFF_ERR_SOURCE, "Wave2Aiff of a missing source");
  Expect(AIFFRecorderStart(out), AIFF_ERR_DEST, "AIFFRecorderStart into a missing folder");
  Expect((long)AIFFRecorderStop(), 0, "AIFFRecorderStop with no recording");
  return failures == 0 ? 0 : 1;
}
