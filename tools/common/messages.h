// SPDX-License-Identifier: MIT
// The tool's messages: one prefix, one output path, every name quoted.
#ifndef ZAIFF_TOOLS_COMMON_MESSAGES_H
#define ZAIFF_TOOLS_COMMON_MESSAGES_H

#include <string>

namespace zaiff {

// The exit statuses of every command; Fail returns the failure's.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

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

}  // namespace zaiff

#endif  // ZAIFF_TOOLS_COMMON_MESSAGES_H
