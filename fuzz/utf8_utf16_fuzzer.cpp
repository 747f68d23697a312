// SPDX-License-Identifier: MIT
// File names between bytes and UTF-16 on arbitrary input. The bytes, as a
// name, must convert and come back unchanged; the same bytes read as UTF-16
// units, when taken as a name, must come back as the very same units, so no
// two UTF-16 names ever reach one file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/utf8_utf16.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "utf8_utf16_fuzzer: %s\n", what);
  std::abort();
}

void BytesComeBack(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  if (name.find('\0') != std::string::npos) return;
  std::basic_string<AIFFWChar> units;
  std::string back;
  if (!zaiff::Utf8ToUtf16(name, &units)) Fail("a name without NUL did not convert");
  if (!zaiff::Utf16ToUtf8(units.data(), units.size(), &back)) Fail("its spelling was refused");
  if (back != name) Fail("the name came back changed");
}

void UnitsNameOneFile(const uint8_t* data, size_t size) {
  std::basic_string<AIFFWChar> units(size / 2, 0);
  std::memcpy(&units[0], data, units.size() * sizeof(AIFFWChar));
  std::string bytes;
  if (!zaiff::Utf16ToUtf8(units.data(), units.size(), &bytes)) return;
  std::basic_string<AIFFWChar> back;
  if (!zaiff::Utf8ToUtf16(bytes, &back)) Fail("taken units made bytes that do not convert");
  if (back != units) Fail("two spellings name one file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesComeBack(data, size);
  UnitsNameOneFile(data, size);
  return 0;
}
