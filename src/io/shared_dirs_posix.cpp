// SPDX-License-Identifier: MIT
// Links and files another user may have planted in a shared folder.
//
// The kernel checks its own walks only, and only as far as the system's
// settings ask; the library reads destination links by hand and replaces a
// file it found by a rename, so it asks the same question itself, of the
// caller's file system user as the kernel does.
#include "io/shared_dirs_posix.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/fsuid.h>
#endif

#include "filefacts/path_parts.h"
#include "filefacts/shared_dirs_posix.h"
#include "io/file_os_posix.h"

namespace zaiff {
namespace {

// The user the kernel checks files against: the effective one, unless the
// thread set another for the file system.
uid_t FileSystemUser() {
#if defined(__linux__)
  // An id that is no user's changes nothing and tells the current one.
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
#else
  return geteuid();
#endif
}

}  // namespace

int RefusePlanted(const std::string& path, const struct stat& entry) {
  struct stat dir;
  if (stat(DirectoryOf(path).c_str(), &dir) != 0) return Failure();
  return PlantedByAnother(dir, entry, FileSystemUser()) ? EACCES : 0;
}

}  // namespace zaiff
