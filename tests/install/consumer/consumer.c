// SPDX-License-Identifier: MIT
/* Converts argv[1] into argv[2] (ASCII paths) and exits with 0 when the
 * result is the code given as argv[3]. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zorvaneaiff.h>

static void Widen(const char* in, AIFFWChar* out, size_t capacity) {
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < capacity; ++i) out[i] = (AIFFWChar)(unsigned char)in[i];
  out[i] = 0;
}

int main(int argc, char** argv) {
  AIFFWChar source[4096], destination[4096];
  if (argc != 4) return 2;
  Widen(argv[1], source, sizeof source / sizeof source[0]);
  Widen(argv[2], destination, sizeof destination / sizeof destination[0]);
  const int32_t got = Wave2Aiff(source, destination);
  const int32_t want = (int32_t)atoi(argv[3]);
  if (got != want) fprintf(stderr, "Wave2Aiff returned %d, want %d\n", (int)got, (int)want);
  return got == want ? 0 : 1;
}
