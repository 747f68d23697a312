// SPDX-License-Identifier: MIT
// What the zorvane-aiff commands share: messages, exit statuses, standard
// output, and paths for the library.
#ifndef ZAIFF_TOOLS_CLI_COMMON_H
#define ZAIFF_TOOLS_CLI_COMMON_H

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

#include "filefacts/path_parts.h"  // DirectoryOf
#include "text/utf8_utf16.h"       // names for the library: Utf8ToUtf16, DecodeUtf8
#include "zorvaneaiff.h"

namespace zaiff {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using Args = std::vector<std::string>;

// -q: warnings and progress are left out; errors are still printed.
void SetQuiet(bool quiet);
bool Quiet();

// While set, the calling thread's messages (Fail, Warn) go to *sink instead
// of stderr: a batch converted in parallel prints each file's in turn.
void SetMessageSink(std::string* sink);

// Every message of the tool goes through these, each one line behind the
// one prefix, to the one output (stderr, or the calling thread's sink); a
// FILE is quoted where it holds control bytes (see quoted_name.h).
// "zorvane-aiff: FILE: reason"; returns kExitFailure.
int Fail(const std::string& file, const std::string& reason);
// "zorvane-aiff: text", for a failure that names no file first; returns
// kExitFailure.
int FailText(const std::string& text);
// "zorvane-aiff: warning: FILE: text", unless quiet.
void Warn(const std::string& file, const std::string& text);
// "zorvane-aiff: FILE: text", unless quiet: what was done.
void Note(const std::string& file, const std::string& text);
// "zorvane-aiff: text", unless quiet: a note that names no file (a batch's
// summary, a hint).
void NoteText(const std::string& text);
// Messages a batch's thread kept (SetMessageSink), printed as they are.
void PrintMessages(const std::string& text);
// For -q: what the libraries the tool loads write to the standard error
// themselves (a decoder's warnings) goes nowhere from now on, while the
// tool's own messages still reach it.
void SilenceLibraries();

// How a path given on the command line is named in messages: "-" is
// standard input or output.
bool IsStdio(const std::string& path);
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
