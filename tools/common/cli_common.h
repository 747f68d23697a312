// SPDX-License-Identifier: MIT
// What the zorvane-aiff commands share: the messages and exit statuses
// (messages.h), standard output, and paths for the library.
#ifndef ZAIFF_TOOLS_CLI_COMMON_H
#define ZAIFF_TOOLS_CLI_COMMON_H

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>

#include "filefacts/path_parts.h"  // DirectoryOf
#include "messages.h"
#include "text/utf8_utf16.h"  // names for the library: Utf8ToUtf16, DecodeUtf8
#include "zorvaneaiff.h"

namespace zaiff {

// Words of the command line, in main's argv: referred to, never copied, as
// a batch may name many thousands of files.
class Args {
 public:
  Args() = default;
  Args(char** words, size_t count) : words_(words), count_(count) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const char* operator[](size_t i) const { return words_[i]; }
  char* const* begin() const { return words_; }
  char* const* end() const { return words_ + count_; }

 private:
  char** words_ = nullptr;
  size_t count_ = 0;
};

// How a path given on the command line is named in messages: "-" is
// standard input or output.
bool IsStdio(std::string_view path);
std::string ShownName(const std::string& path, bool output);

// The last name of path (its directory part: DirectoryOf, filefacts/path_parts.h).
std::string NameOf(const std::string& path);

// Flushes and closes stdout; a report that could not be written is a
// failure. Returns status, or kExitFailure after saying why.
int FinishStdout(int status);

std::string ErrorText(int error);

// Writes all of data at offset at; false (errno set) when any of it fails.
bool WriteAllAt(int fd, const unsigned char* data, size_t bytes, off_t at);

// The cause the library left in errno after a failed call, or fallback when
// it left none.
std::string LibraryError(int error, const std::string& fallback);

// Why the library refuses to write path (with EACCES) when path is a link,
// file or FIFO another user owns in a shared folder such as /tmp, which
// anyone could have put there (filefacts/shared_dirs_posix.h); "" when it
// is not. A link further on in a chain is not looked for.
std::string PlantedRefusal(const std::string& path);

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_CLI_COMMON_H
