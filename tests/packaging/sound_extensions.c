// SPDX-License-Identifier: MIT
// The completions offer, for convert and info, the extensions given as
// arguments (the build's one list): each major format libsndfile reads must
// have its extension among them.
#include <sndfile.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  int count = 0;
  sf_command(NULL, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  int passed = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info;
    memset(&info, 0, sizeof info);
    info.format = i;
    if (sf_command(NULL, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
    // Headerless samples tell nothing of their format: convert does not read them.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) continue;
    int offered = 0;
    for (int a = 1; a < argc; ++a) offered |= strcmp(argv[a], info.extension) == 0;
    if (offered) {
      ++passed;
    } else {
      ++failed;
      printf("FAIL %s: .%s is not offered\n", info.name, info.extension);
    }
  }
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
