// SPDX-License-Identifier: MIT
#include "exclusive_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/cli_common.h"
#include "filefacts/temp_name.h"
#include "filefacts/unnamed_file_posix.h"

namespace zaiff {
namespace {

// ".NAME.PID-N.tmp", with N counted apart from the library's own names so
// that the two never meet.
std::string TemporaryName(const std::string& destination) {
  static std::atomic<unsigned long> next{0};
  return TempNameBeside(destination, static_cast<unsigned long>(getpid()),
                        1000000 + next.fetch_add(1));
}

}  // namespace

ExclusiveOutput::~ExclusiveOutput() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
  if (fd_ >= 0) close(fd_);
}

int ExclusiveOutput::Open(const std::string& destination) {
  destination_ = destination;
  fd_ = open(TempNameDirectory(destination).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    if (!UnnamedFilesUnsupported(errno)) return errno;
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
      temporary_ = TemporaryName(destination);
      fd_ = open(temporary_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      const int error = errno;
      temporary_.clear();
      return error;
    }
  }
  libraryPath_ = "/proc/self/fd/" + std::to_string(fd_);
  return 0;
}

int ExclusiveOutput::Publish() {
  int result = 0;
  if (temporary_.empty()) {
    // link() of a descriptor's /proc entry names the file it holds, and
    // fails with EEXIST when the name is there.
    if (linkat(AT_FDCWD, libraryPath_.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
      result = errno;
    }
  } else if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination_.c_str(),
                       RENAME_NOREPLACE) == 0) {
    temporary_.clear();
  } else if (errno == EEXIST) {
    result = EEXIST;
  } else if (link(temporary_.c_str(), destination_.c_str()) != 0) {
    // Where renameat2 is refused, link() is as exclusive; the temporary
    // name goes with the destructor.
    result = errno;
  }
  close(fd_);
  fd_ = -1;
  return result;
}

}  // namespace zaiff
