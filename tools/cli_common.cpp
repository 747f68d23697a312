#include "cli_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zaiff {

namespace {

constexpr char kUsage[] =
    "usage: zorvane-aiff convert SRC.wav DST.aiff\n"
    "       zorvane-aiff convert SRC.wav... -o DIR\n"
    "       zorvane-aiff info FILE\n"
    "       zorvane-aiff record OUT.aiff [--seconds N] [-D DEVICE]\n"
    "       zorvane-aiff repair FILE.aiff\n"
    "       zorvane-aiff --help | --version\n";

constexpr char kHelp[] =
    "\n"
    "convert  turns 8-bit mono PCM WAV files into AIFF; warns first where the\n"
    "         result will differ from what the WAV header describes\n"
    "info     shows the header of a WAV or AIFF file, and whether it is an\n"
    "         unfinished recording\n"
    "record   records from the capture device (-D names the ALSA PCM; without\n"
    "         it AUDIODEV, then \"default\") until Ctrl-C, SIGTERM or N seconds\n"
    "repair   finishes a recording that was cut short (not one still running),\n"
    "         keeping its whole seconds\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

}  // namespace

int Fail(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "zorvane-aiff: %s: %s\n", file.c_str(), reason.c_str());
  return kExitFailure;
}

void Warn(const std::string& file, const std::string& text) {
  std::fprintf(stderr, "zorvane-aiff: warning: %s: %s\n", file.c_str(), text.c_str());
}

void PrintUsage(bool toStdout) {
  std::FILE* out = toStdout ? stdout : stderr;
  std::fputs(kUsage, out);
  if (toStdout) std::fputs(kHelp, out);
}

int UsageError(const std::string& reason) {
  std::fprintf(stderr, "zorvane-aiff: %s\n", reason.c_str());
  PrintUsage(false);
  return kExitUsage;
}

bool Utf8ToUtf16(const std::string& text, std::basic_string<AIFFWChar>* out) {
  out->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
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
      return false;
    }
    if (extra > n - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp == 0) return false;  // would end the path early
    if (cp < 0x10000) {
      out->push_back(static_cast<AIFFWChar>(cp));
    } else {
      cp -= 0x10000;
      out->push_back(static_cast<AIFFWChar>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<AIFFWChar>(0xDC00 + (cp & 0x3FF)));
    }
    i += extra + 1;
  }
  return true;
}

FileStart ReadFileStart(const std::string& path, size_t maxBytes) {
  FileStart start;
  // Non-blocking, so a FIFO named as a source does not hang here; it is not read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    start.error = errno;
    return start;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    start.error = errno;
  } else {
    start.regular = S_ISREG(st.st_mode);
    start.length = static_cast<uint64_t>(st.st_size);
    const uint64_t want = start.length < maxBytes ? start.length : maxBytes;
    start.bytes.resize(start.regular ? static_cast<size_t>(want) : 0);
    size_t got = 0;
    while (got < start.bytes.size()) {
      const ssize_t r = read(fd, start.bytes.data() + got, start.bytes.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) start.error = errno;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    start.bytes.resize(got);
  }
  close(fd);
  return start;
}

std::string ErrorText(int error) {
  return std::strerror(error);
}

std::string UnwritableDetail(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return " (it is a directory)";
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (access(parent.c_str(), W_OK) != 0) return " (" + ErrorText(errno) + ")";
  return "";
}

}  // namespace zaiff
