// SPDX-License-Identifier: MIT
#include "cli_common.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filefacts/shared_dirs_posix.h"
#include "quoted_name.h"

namespace zaiff {

// Holds the helpers for paths, standard output, positioned writes and error texts. FinishStdout
// turns a lost write into the exit status and closes stdout, so it has to come after the last
// output. PlantedRefusal explains a refused path by examining the entry and its folder; it changes
// nothing on disk.
bool IsStdio(std::string_view path) {
  return path == "-";
}

std::string ShownName(const std::string& path, bool output) {
  if (!IsStdio(path)) return path;
  return output ? "standard output" : "standard input";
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
  // fclose sets errno only when it fails, so a stale value must not be there to be taken for its
  // cause.
  errno = 0;
  const bool closeFailed = std::fclose(stdout) != 0;
  const int error = errno;
  // With status 0, a full disk at the closing flush gives failure, while EBADF with an empty
  // buffer gives 0.
  if (!failedBefore && !(closeFailed && (pending || error != EBADF))) return status;
  const std::string reason = closeFailed && error != 0 ? ": " + ErrorText(error) : "";
  return FailText("write error on standard output" + reason);
}

// pwrite may take only part of the data: if 4 of 10 bytes go out at offset 100, the next round
// writes 6 at 104. The descriptor's own file position does not move.
bool WriteAllAt(int fd, const unsigned char* data, size_t bytes, off_t at) {
  while (bytes > 0) {
    const ssize_t n = pwrite(fd, data, bytes, at);
    // A signal arrived before anything was written, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

std::string ErrorText(int error) {
  return std::strerror(error);
}

std::string LibraryError(int error, const std::string& fallback) {
  return error != 0 ? ErrorText(error) : fallback;
}

std::string PlantedRefusal(const std::string& path) {
  struct stat entry, dir;
  const std::string directory = DirectoryOf(path);
  // lstat examines the link itself, not its target. A path that does not exist, or a folder that
  // cannot be examined, gives no explanation.
  if (lstat(path.c_str(), &entry) != 0 || stat(directory.c_str(), &dir) != 0 ||
      !PlantedByAnother(dir, entry, geteuid()))
    return "";
  // The number stands when the user has no entry or the lookup fails, for instance because the
  // record does not fit the buffer.
  std::string owner = "uid " + std::to_string(entry.st_uid);
  struct passwd record, *found = nullptr;
  char text[1024];
  // A zero result with found still null means no such user, so both are checked.
  if (getpwuid_r(entry.st_uid, &record, text, sizeof text, &found) == 0 && found)
    owner = QuotedName(found->pw_name);
  const bool link = S_ISLNK(entry.st_mode);
  return std::string(link                      ? "is a link"
                     : S_ISFIFO(entry.st_mode) ? "is a FIFO"
                                               : "is a file") +
         " of user " + owner + " in " + QuotedName(directory) +
         ", a folder all users share, where anyone could have put it; " +
         (link ? "not followed" : "not written");
}

}  // namespace zaiff
