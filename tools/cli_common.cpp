// SPDX-License-Identifier: MIT
#include "cli_common.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quoted_name.h"

namespace zaiff {

namespace {

// Formats the tool's messages, names paths for them, closes standard output with a check for lost
// writes, and turns UTF-8 names into UTF-16. Failures and warnings pass through one function,
// which appends to the calling thread's sink if one is set and otherwise writes to stderr. The
// quiet flag is shared by the whole process and holds back warnings but not failures. FinishStdout
// writes its own error straight to stderr, past any sink, and closes stdout, so nothing may be
// printed there afterwards.
bool quiet = false;
thread_local std::string* messageSink = nullptr;

void Message(const std::string& line) {
  if (messageSink) {
    *messageSink += line;
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

// Only the pointer is kept, and only for the calling thread: the string must outlive its use, and
// null sends messages back to stderr.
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

void Warn(const std::string& file, const std::string& text) {
  if (quiet) return;
  Message("zorvane-aiff: warning: " + QuotedName(file) + ": " + text + "\n");
}

bool IsStdio(const std::string& path) {
  return path == "-";
}

std::string ShownName(const std::string& path, bool output) {
  if (!IsStdio(path)) return path;
  return output ? "standard output" : "standard input";
}

// "a/b.aiff" gives "a", "b.aiff" gives ".", and "/b.aiff" gives "/", since cutting at the slash
// would leave an empty name.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int FinishStdout(int status) {
  // An error of an earlier flush has left only the stream's error flag; the
  // closing flush reports its own errno. A stdout that was closed from the
  // start is no failure when nothing was written to it.
  const bool pending = __fpending(stdout) != 0;
  const bool failedBefore = std::ferror(stdout) != 0;
  // Cleared so that a value read after fclose cannot be left over from an earlier call.
  errno = 0;
  const bool closeFailed = std::fclose(stdout) != 0;
  const int error = errno;
  // EBADF with nothing pending is the stdout that was closed from the start, the one close failure
  // let through.
  if (!failedBefore && !(closeFailed && (pending || error != EBADF))) return status;
  const std::string reason = closeFailed && error != 0 ? ": " + ErrorText(error) : "";
  std::fprintf(stderr, "zorvane-aiff: write error on standard output%s\n", reason.c_str());
  return kExitFailure;
}

// Returns the bytes used by the first character, or 0 for empty or malformed input, in which case
// codePoint is left untouched. E2 82 AC starts with 2, grows to 0x82 and then 0x20AC, and returns
// 3.
size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* codePoint) {
  if (n == 0) return 0;
  const unsigned char lead = s[0];
  uint32_t cp = 0;
  size_t extra = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1Fu;
    extra = 1;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0Fu;
    extra = 2;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07u;
    extra = 3;
    least = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a character.
    return 0;
  }
  // The sequence is cut short by the end of the input; n is at least 1 here, so n - 1 cannot wrap.
  if (extra > n - 1) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char c = s[k];
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3Fu);
  }
  // The lower bound catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return extra + 1;
}

// When this returns false, out may still hold the units converted before the bad character.
bool Utf8ToUtf16(const std::string& text, std::basic_string<AIFFWChar>* out) {
  out->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(s + i, n - i, &cp);
    if (length == 0) return false;
    if (cp == 0) return false;  // would end the path early
    if (cp < 0x10000) {
      out->push_back(static_cast<AIFFWChar>(cp));
    } else {
      // Splits the 20 bits left into a surrogate pair: U+1F600 becomes 0xF600, whose upper bits
      // 0x3D give D83D and lower bits 0x200 give DE00.
      cp -= 0x10000;
      out->push_back(static_cast<AIFFWChar>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<AIFFWChar>(0xDC00 + (cp & 0x3FF)));
    }
    i += length;
  }
  return true;
}

std::string ErrorText(int error) {
  return std::strerror(error);
}

std::string LibraryError(int error, const std::string& fallback) {
  return error != 0 ? ErrorText(error) : fallback;
}

}  // namespace zaiff
