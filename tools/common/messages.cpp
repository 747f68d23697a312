// SPDX-License-Identifier: MIT
#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "quoted_name.h"

namespace zaiff {

namespace {

bool quiet = false;
thread_local std::string* messageSink = nullptr;
// Where the tool's own messages go once the standard error is taken from
// the libraries (SilenceLibraries); stderr until then.
FILE* messages = nullptr;

FILE* MessageStream() {
  return messages ? messages : stderr;
}

void Message(const std::string& line) {
  if (messageSink) {
    *messageSink += line;
  } else {
    std::fputs(line.c_str(), MessageStream());
  }
}

}  // namespace

void PrintMessages(const std::string& text) {
  std::fputs(text.c_str(), MessageStream());
}

void NoteText(const std::string& text) {
  if (!quiet) Message("zorvane-aiff: " + text + "\n");
}

void SilenceLibraries() {
  if (messages) return;
  const int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;  // no standard error to keep: nothing to take from them
  FILE* stream = fdopen(own, "w");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!stream || null < 0 || dup2(null, STDERR_FILENO) < 0) {
    if (stream)
      std::fclose(stream);
    else
      close(own);
    if (null >= 0) close(null);
    return;
  }
  close(null);
  std::setvbuf(stream, nullptr, _IONBF, 0);  // as stderr: each message at once
  messages = stream;
}

void SetMessageSink(std::string* sink) {
  messageSink = sink;
}

void SetQuiet(bool on) {
  quiet = on;
}

bool Quiet() {
  return quiet;
}

int Fail(const std::string& file, const std::string& reason) {
  Message("zorvane-aiff: " + QuotedName(file) + ": " + reason + "\n");
  return kExitFailure;
}

int FailText(const std::string& text) {
  Message("zorvane-aiff: " + text + "\n");
  return kExitFailure;
}

void Note(const std::string& file, const std::string& text) {
  if (quiet) return;
  Message("zorvane-aiff: " + QuotedName(file) + ": " + text + "\n");
}

void Warn(const std::string& file, const std::string& text) {
  if (quiet) return;
  Message("zorvane-aiff: warning: " + QuotedName(file) + ": " + text + "\n");
}

}  // namespace zaiff
