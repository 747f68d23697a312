// What the zorvane-aiff commands share: messages, paths for the library, and
// reading the start of a file for the header reader.
#ifndef ZAIFF_TOOLS_CLI_COMMON_H
#define ZAIFF_TOOLS_CLI_COMMON_H

#include <cstdint>
#include <string>
#include <vector>

#include "zorvaneaiff.h"

namespace zaiff {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using Args = std::vector<std::string>;

// "zorvane-aiff: FILE: reason" on stderr; returns kExitFailure.
int Fail(const std::string& file, const std::string& reason);
// "zorvane-aiff: warning: FILE: text" on stderr.
void Warn(const std::string& file, const std::string& text);
// The reason and then the usage on stderr; returns kExitUsage.
int UsageError(const std::string& reason);
void PrintUsage(bool toStdout);

// Strict UTF-8 to UTF-16: overlong forms, surrogates and code points past
// U+10FFFF are refused, so a name never reaches the library altered.
bool Utf8ToUtf16(const std::string& text, std::basic_string<AIFFWChar>* out);

// The first bytes of a file and its length, or the errno of the open, stat or
// read that failed.
struct FileStart {
  int error = 0;
  bool regular = false;
  uint64_t length = 0;
  std::vector<unsigned char> bytes;
};
FileStart ReadFileStart(const std::string& path, size_t maxBytes);

// Enough for any header worth reading; a data chunk further in is reported as
// beyond the bytes read.
constexpr size_t kHeaderReadBytes = 64 << 10;

std::string ErrorText(int error);

// Why a file the library refused to write probably cannot be written: " (it
// is a directory)", " (<the error of the parent directory>)", or "" when
// nothing shows from here.
std::string UnwritableDetail(const std::string& path);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CLI_COMMON_H
