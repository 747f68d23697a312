// SPDX-License-Identifier: MIT
// Names another user may have planted: the rule by which the kernel's
// fs.protected_symlinks, fs.protected_regular and fs.protected_fifos (at
// level 1) keep a process from following a link, or from opening with
// O_CREAT a file or FIFO, in a folder everyone shares as /tmp is. The
// library applies it wherever it follows a link or takes up a file found at
// a destination itself, whatever the system's settings; the tool reads it
// to say why a destination was refused.
#ifndef ZAIFF_FILEFACTS_SHARED_DIRS_POSIX_H
#define ZAIFF_FILEFACTS_SHARED_DIRS_POSIX_H

#include <sys/stat.h>
#include <sys/types.h>

namespace zaiff {

// Sticky and writable by everyone: anyone may make a name there, and only
// its owner or the directory's may take it away.
inline bool IsSharedDirectory(const struct stat& dir) {
  return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// True when entry, a name in dir, is a link, a regular file or a FIFO in a
// shared directory that belongs neither to caller (the file system user the
// kernel checks) nor to the directory's owner: anyone else could have put
// it there for caller to write through. Other kinds of file are left to
// their permissions, as the kernel leaves them.
inline bool PlantedByAnother(const struct stat& dir, const struct stat& entry, uid_t caller) {
  const bool covered = S_ISLNK(entry.st_mode) || S_ISREG(entry.st_mode) || S_ISFIFO(entry.st_mode);
  return covered && IsSharedDirectory(dir) && entry.st_uid != caller && entry.st_uid != dir.st_uid;
}

}  // namespace zaiff

#endif  // ZAIFF_FILEFACTS_SHARED_DIRS_POSIX_H
